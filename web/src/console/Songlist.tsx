// The library grid of song rows: title and artist edits, save and swap.
import { LibraryView, songSearchText, songUpdates, swappedSongs, type Column, type ListLoading } from "./ui/index";
import { formatDuration } from "./rules";
import type { DbSong, SendEdits } from "./types";

const COLUMNS: Column<DbSong>[] = [
  { key: "title", header: "Title", width: 240, value: (s) => s.title ?? "", editable: true },
  { key: "artist", header: "Artist", width: 200, value: (s) => s.artist ?? "", editable: true },
  { key: "altArtist", header: "Alt Artist", width: 120, value: (s) => s.altArtist ?? "" },
  { key: "altTitle", header: "Alt Title", width: 120, value: (s) => s.altTitle ?? "" },
  { key: "tags", header: "Tags", width: 90, value: (s) => (typeof s.tags === "string" ? s.tags : "") },
  { key: "duration", header: "Duration", width: 80, value: (s) => formatDuration(s.duration) },
  { key: "path", header: "Path", width: 260, value: (s) => s.path ?? "" },
  { key: "filename", header: "File", width: 220, value: (s) => s.filename ?? "" },
  { key: "mediaType", header: "Type", width: 100, value: (s) => String(s.mediaType ?? "") },
];

const idOf = (s: DbSong) => s.id;

export default function Songlist(props: { songs: readonly DbSong[]; send: SendEdits; loading?: ListLoading }) {
  return (
    <LibraryView
      rows={props.songs}
      loading={props.loading}
      columns={COLUMNS}
      idOf={idOf}
      searchText={songSearchText}
      editable
      toolbar={(t) => (
        <>
          {t.edits.size > 0 && (
            <button
              class="primary"
              onClick={() => {
                props.send("UPDATE_SONGS", songUpdates(t.rows, t.edits));
                t.clearEdits();
              }}
            >
              Save
            </button>
          )}
          <button disabled={t.selected.size === 0} onClick={() => props.send("UPDATE_SONGS", swappedSongs(t.rows, t.selected))}>
            Swap Artist-Title
          </button>
          <button>Add To List</button>
        </>
      )}
    />
  );
}
