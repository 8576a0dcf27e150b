// A large song library for the end-to-end tests, written straight into the server's
// song database (with the sqlite3 shell) while the server is stopped: a scan of as many
// files would take minutes.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

/** The song database in a server's data folder; the server makes it on its first start. */
export function databaseOf(dataDir) {
  const name = fs.readdirSync(dataDir).find((f) => f.startsWith("zdevdb") && !/-(wal|shm|journal)$/.test(f));
  if (!name) throw new Error("no song database in " + dataDir);
  return path.join(dataDir, name);
}

/** Fills an empty library with `n` songs, each with an MP3 and its CD+G, as a scan stores them. */
export function fillLibrary(db, n) {
  const sql = `
BEGIN;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${n})
INSERT INTO _songs (id, artist_name, title, title_norm, album, year, track, genre, alt_artist, alt_title, created_at, updated_at)
SELECT i, 'Singer ' || (i % 997), 'Song ' || i, 'song ' || i, '', '', '', '', '', '', 1700000000, 1700000000 FROM k;
INSERT INTO _song_medias (id, path, filename, hash, replay_gain, replay_peak, duration, media_type, song_id,
  sidecar_path, sidecar_filename, sidecar_media_type, created_at, updated_at)
SELECT id, '/karaoke/' || artist_name || ' - ' || title || '.mp3', artist_name || ' - ' || title || '.mp3', printf('%064x', id),
  '', '', 180, 'mp3', id, '/karaoke/' || artist_name || ' - ' || title || '.cdg', artist_name || ' - ' || title || '.cdg', 'cdg',
  1700000000, 1700000000 FROM _songs;
COMMIT;
`;
  execFileSync("sqlite3", [db], { input: sql });
}
