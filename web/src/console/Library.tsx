// The library screen: the grid of the list the server sent last, loaded on first use.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Spinner, type ListLoading } from "./ui/index";
import type { Ctx } from "./context";
import type { DbSong, SendEdits, SongStored } from "./types";

type GridProps<T> = { songs: readonly T[]; send: SendEdits; loading: ListLoading };

let songGrid: FunctionComponent<GridProps<DbSong>> | null = null;
let storedGrid: FunctionComponent<GridProps<SongStored>> | null = null;

/** Loads the grid for the list the server sent, so that opening the library finds it ready. */
export function loadGrid(stored: boolean): Promise<void> {
  if (stored) {
    return storedGrid
      ? Promise.resolve()
      : import("./SongStoredList").then((m) => {
          storedGrid = m.default;
        });
  }
  return songGrid
    ? Promise.resolve()
    : import("./Songlist").then((m) => {
        songGrid = m.default;
      });
}

export function Library({ ctx }: { ctx: Ctx }) {
  const { storedSongs, songs, listPreview, listAsked } = ctx.s;
  const stored = storedSongs !== null;
  const held = storedSongs ?? songs ?? [];
  // With no rows held, the screen says the list is on its way, not that the library is empty.
  const loading: ListLoading = listPreview ? "rest" : listAsked !== null && held.length === 0 ? "all" : null;
  const [, setLoaded] = useState(0);
  useEffect(() => {
    let live = true;
    void loadGrid(stored).then(() => live && setLoaded((n) => n + 1));
    return () => {
      live = false;
    };
  }, [stored]);
  const send: SendEdits = (type, payload) => {
    const cmi = ctx.client.request<"UPDATE_SONGS" | "UPDATE_STORED_SONGS">(type, payload);
    // The server answers a stored-song edit with a count only: the list shows the edit once it is stored.
    if (type === "UPDATE_STORED_SONGS") ctx.dispatch({ kind: "storedUpdateSent", cmi, songs: payload as SongStored[] });
  };
  if (stored) {
    const G = storedGrid;
    return G ? <G songs={storedSongs} send={send} loading={loading} /> : <Spinner small />;
  }
  const G = songGrid;
  return G ? <G songs={songs ?? []} send={send} loading={loading} /> : <Spinner small />;
}
