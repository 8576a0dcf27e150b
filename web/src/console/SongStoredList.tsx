// The library grid of stored songs with their media.
import { LibraryView, storedSearchText, swappedStored, type Column, type ListLoading } from "./ui/index";
import { formatDuration } from "./rules";
import type { SendEdits, SongStored } from "./types";

function folderOf(path: string | undefined, file: string | undefined): string {
  if (!path) return "";
  if (file && path.endsWith(file)) return path.slice(0, path.length - file.length).replace(/[\\/]$/, "");
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i > 0 ? path.slice(0, i) : path;
}

const COLUMNS: Column<SongStored>[] = [
  { key: "id", header: "Id", width: 70, value: (s) => String(s.id) },
  { key: "title", header: "Title", width: 240, value: (s) => s.title ?? "", editable: true },
  { key: "artistName", header: "Artist", width: 200, value: (s) => s.artistName ?? "", editable: true },
  { key: "altArtist", header: "Alt Artist", width: 120, value: (s) => s.altArtist ?? "", hidden: true },
  { key: "altTitle", header: "Alt Title", width: 120, value: (s) => s.altTitle ?? "", hidden: true },
  { key: "tags", header: "Tags", width: 90, value: (s) => (typeof s.tags === "string" ? s.tags : "") },
  { key: "duration", header: "Duration", width: 80, value: (s) => formatDuration(s.media?.duration) },
  { key: "folder", header: "Folder", width: 240, value: (s) => folderOf(s.media?.path, s.media?.filename) },
  { key: "file", header: "File", width: 220, value: (s) => s.media?.filename ?? "" },
  { key: "type", header: "Type", width: 100, value: (s) => String(s.media?.mediaType ?? "") },
  { key: "sidecar", header: "sidecar", width: 90, value: (s) => (s.media?.sidecarMediaType ? String(s.media.sidecarMediaType) : "-") },
  { key: "annotations", header: "Annotations", width: 200, value: (s) => (s.annotations?.length ? `${s.annotations.length}: ${s.annotations.join("; ")}` : "") },
];

const idOf = (s: SongStored) => s.id;

export default function SongStoredList(props: { songs: readonly SongStored[]; send: SendEdits; loading?: ListLoading }) {
  return (
    <LibraryView
      rows={props.songs}
      loading={props.loading}
      columns={COLUMNS}
      idOf={idOf}
      searchText={storedSearchText}
      editable
      toolbar={(t) => (
        <>
          <button disabled>Save</button>
          <button disabled={t.selected.size === 0} onClick={() => props.send("UPDATE_STORED_SONGS", swappedStored(t.rows, t.selected))}>
            Swap Artist-Title
          </button>
          <button disabled>Add To List</button>
          <button disabled>Play</button>
          <button disabled>Delete</button>
        </>
      )}
    />
  );
}
