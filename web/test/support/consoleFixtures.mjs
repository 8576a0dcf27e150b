// Replies of a scripted local server for the host console's screens.
import { HOST_ID, SESSION_ID, entry, playerState, sessionUpdate } from "./fakeServer.mjs";

export const HOME = "/home/host";

export function startUpDump(over = {}) {
  return {
    os: "linux",
    fileSeparator: "/",
    homeDir: HOME,
    appInfo: {
      isFirstRun: false,
      needsOnboarding: false,
      appVersion: "0.17.8",
      appPublishVersion: "0.17.8-beta",
      userPrefs: { serveMediaLocal: true, serveAdminApp: false, serveSingerApp: false, servePlayerApp: true, requireLocalLogin: true },
      localAccessCode: "karaoke",
      locationId: "00000000-0000-0000-0000-000000000000",
      userId: HOST_ID,
      dbId: "2f1e0d9c-8b7a-4655-9443-3a2b1c0d9e8f",
      dbVersion: "4",
      lastCheckin: null,
      ...(over.appInfo ?? {}),
    },
    isCloudConnected: over.isCloudConnected ?? true,
    shouldReconnectCloud: true,
  };
}

export function dirEntry(path, { isDir = false, isMedia = false, fileType = "" } = {}) {
  return { name: path.split("/").pop() || "/", path, fileType, isDir, isMedia };
}

/** A folder listing as the manager pages it: the folder itself first, 100 entries a page. */
export function dirList(dir, children, page = null) {
  const all = [dirEntry(dir, { isDir: true }), ...children];
  const size = 100;
  const total = all.length;
  const current = page?.currentPage ?? 1;
  const list = all.slice((current - 1) * size, current * size);
  return { list, dir, page: { currentPage: current, pageSize: list.length, totalPages: Math.max(1, Math.ceil(total / size)), totalItems: total } };
}

export function dbSong(id, artist, title, over = {}) {
  return {
    id,
    artist,
    title,
    album: "",
    year: "",
    track: "",
    genre: "",
    path: `/music/${artist} - ${title}.mp3`,
    filename: `${artist} - ${title}.mp3`,
    hash: "ab".repeat(32),
    replayGain: "",
    replayPeak: "",
    duration: String(180 + (id % 60)),
    mediaType: "mp3",
    altTitle: "",
    altArtist: "",
    ...over,
  };
}

export function manySongs(n) {
  const out = [];
  for (let i = 1; i <= n; i++) out.push(dbSong(i, `Artist ${String(i % 997).padStart(3, "0")}`, `Title ${i}`));
  return out;
}

/** A stored song with its media, as GET_ALL_SONGS_ORDER_BY_ARTIST sends it. */
export function storedSong(id, artistName, title, over = {}) {
  const file = `${artistName} - ${title}.mp3`;
  const media = { id, path: `/music/pop/${file}`, filename: file, hash: String(id).padStart(64, "0"), duration: 125, mediaType: "mp3", songId: id, sidecarMediaType: "cdg" };
  return { id, artistName, title, album: "", year: "", track: "", genre: "", altTitle: "", altArtist: "", artistNorm: "", titleNorm: "", media, annotations: null, ...over };
}

export function manyStored(n) {
  const out = [];
  for (let i = 1; i <= n; i++) out.push(storedSong(i, `Singer ${String(i % 997).padStart(3, "0")}`, `Tune ${i}`));
  return out;
}

export function consoleSession(over = {}, ps = {}) {
  const s = sessionUpdate();
  return {
    ...s,
    playerState: { ...playerState({ playState: "playing", ...ps }), sessionId: SESSION_ID },
    sessionMode: "std",
    playlistMode: "std",
    requestedSongs: { songs: [entry("c0ffee00-0000-4000-8000-000000000001", 17, "Wonderwall", "Bob"), { ...entry("c0ffee00-0000-4000-8000-000000000002", 0, "Not Here", "Cara"), status: "nonLibRequest" }], idx: 0 },
    playlist: { songs: [entry("c0ffee00-0000-4000-8000-000000000003", 21, "Dancing Queen", "Dee"), { ...entry("c0ffee00-0000-4000-8000-000000000004", 22, "Hey Jude", "Eve"), status: "pending" }], idx: 0 },
    ...over,
  };
}

/** Scripts the console's usual answers; tests replace single handlers. */
export function scriptConsole(server) {
  server.dump = startUpDump();
  server.songs = [dbSong(1, "ABBA", "Waterloo"), dbSong(2, "Queen", "Bohemian Rhapsody"), dbSong(3, "Toto", "Africa")];
  server.songlists = [{ id: 1, name: "Party", tags: ["fun", "loud"], createdAt: 1, updatedAt: 1, songs: null }];
  server.dirs = new Map([
    [HOME, [dirEntry(HOME + "/Music", { isDir: true }), dirEntry(HOME + "/notes.txt", { fileType: "txt" }), dirEntry(HOME + "/song.mp3", { isMedia: true, fileType: "mp3" }), dirEntry(HOME + "/pack.zip", { fileType: "zip" })]],
    [HOME + "/Music", [dirEntry(HOME + "/Music/Rock", { isDir: true }), dirEntry(HOME + "/Music/a.cdg", { isMedia: true, fileType: "cdg" })]],
  ]);
  const h = server.handlers;
  h.GET_START_DUMP = (f, s) => s.reply({ type: "START_UP_DUMP", payload: s.dump }, f.cmi);
  h.GET_LOCAL_ADDRESS = (f, s) => s.reply({ type: "LOCAL_NET_ADDRESS", payload: "192.0.2.10" }, f.cmi);
  h.GET_ALL_SONGS_ORDER_BY_ARTIST = (f, s) => s.reply({ type: "QUERY_RESULT", payload: { type: "SONGS", payload: s.songs } }, f.cmi);
  h.GET_SONGLISTS = (f, s) => s.reply({ type: "QUERY_RESULT", payload: { type: "SONGLISTS", payload: s.songlists } }, f.cmi);
  h.UPDATE_USER_PREFS = (f, s) => {
    s.dump.appInfo.userPrefs = f.action.payload;
    s.reply({ type: "USER_PREFS", payload: f.action.payload });
  };
  h.LIST_DIR = (f, s) => {
    const want = f.action.payload === "__HOME__" ? HOME : f.action.payload;
    s.reply({ type: "DIR_LIST", payload: dirList(want, s.dirs.get(want) ?? [], f.page) }, f.cmi);
  };
  return server;
}
