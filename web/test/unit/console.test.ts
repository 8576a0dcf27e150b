import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyReply, IGNORED_REPLY_TAGS, initialState, reduce, REDUCED_REPLY_TAGS, type ConsoleMsg } from "../../src/console/state";
import { commandFrame } from "../../src/console/client";
import { parentPath, pathSegments } from "../../src/console/paths";
import { formatDuration, scanCount, scanPercent, shortUserId, zipStrategy, qrPageUrl } from "../../src/console/rules";
import { Notifier, failureNoteOf, noteOf, AUTODISMISS_MS } from "../../src/console/notify";
import { allShownSelected, songUpdates, swappedSongs, swappedStored, withEdit, withShownSelection, matching, searchIndex, type Edits } from "../../src/console/ui/library";
import { visibleRange } from "../../src/console/ui/Grid";
import { songlistRequest } from "../../src/console/Playlists";
import { controlsFor, songEndLabel, songEndValue } from "../../src/console/Session";
import { postLogin, signInErrorMessage } from "../../src/console/login";
import { applyStaffReplyToSessions, type KaraokeSession } from "../../src/shared/sessions";
import { PageSocket, reconnectDelay, requestFrame, watchdogDelay, watchStaleLogin } from "../../src/shared/connection";
import { consoleLinks, serverAddresses, shellPort, CONSOLE_TOKEN } from "../../src/shared/config";
import { makeShell, PLAYER_WINDOW_NOTICE } from "../../src/console/shell";
import type { ConsoleState, DbSong, SongStored } from "../../src/console/types";
import { FakeSocket } from "./fakeSocket";
import { serverReplyTags } from "./serverLists";

const sess = (id: string, extra: Record<string, unknown> = {}): KaraokeSession => ({ playerState: { sessionId: id, ...extra }, playlist: null, requestedSongs: null });
const staff = (type: string, payload?: unknown) => ({ type: "CLOUD_RESPONSE_STAFF_ACTION", payload: { type, payload } });
const base = (over: Partial<ConsoleState> = {}): ConsoleState => ({ ...initialState(null, null), ...over });
const song = (id: number, artist: string, title: string): DbSong =>
  ({ id, artist, title, album: "A", year: "1999", track: "1", genre: "pop", path: "/m", filename: "f", duration: "200", mediaType: "mp3", altTitle: "", altArtist: "" });
const scan = (path: string, processed: number | null, total: number | null, status = "active") => ({ path, processed, total, status });
const ids = (s: ConsoleState) => s.karaokeSessions?.map((x) => x.playerState.sessionId) ?? null;

describe("console state", () => {
  it.each<[string, Partial<ConsoleState>, { type: string; payload?: unknown }, Partial<ConsoleState>]>([
    ["LOCAL_NET_ADDRESS", {}, { type: "LOCAL_NET_ADDRESS", payload: "10.0.0.2" }, { localNetAddress: "10.0.0.2" }],
    ["USER_PREFS", {}, { type: "USER_PREFS", payload: { serveMediaLocal: true, serveAdminApp: false, serveSingerApp: false, servePlayerApp: true, requireLocalLogin: false } }, { userPrefs: { serveMediaLocal: true, serveAdminApp: false, serveSingerApp: false, servePlayerApp: true, requireLocalLogin: false } }],
    [
      "DIR_LIST keeps folders, media and zips and remembers the previous folder",
      { currentDir: "/home/x", waitingForDirlist: true },
      {
        type: "DIR_LIST",
        payload: {
          dir: "/home/x/Music",
          page: { currentPage: 1, pageSize: 4, totalPages: 1, totalItems: 4 },
          list: [
            { name: "Music", path: "/home/x/Music", fileType: "", isDir: true, isMedia: false },
            { name: "a.txt", path: "/home/x/Music/a.txt", fileType: "txt", isDir: false, isMedia: false },
            { name: "b.mp3", path: "/home/x/Music/b.mp3", fileType: "mp3", isDir: false, isMedia: true },
            { name: "c.zip", path: "/home/x/Music/c.zip", fileType: "zip", isDir: false, isMedia: false },
          ],
        },
      },
      { currentDir: "/home/x/Music", prevDir: "/home/x", waitingForDirlist: false, dirPageInfo: { currentPage: 1, pageSize: 4, totalPages: 1, totalItems: 4 } },
    ],
    ["DIR_LIST as the first listing takes its folder as the previous one", {}, { type: "DIR_LIST", payload: { dir: "/r", list: [], page: null } }, { currentDir: "/r", prevDir: "/r", dirPageInfo: null }],
    ["SCAN_UPDATE without pending scans starts the list as active", { waitingForScan: true }, { type: "SCAN_UPDATE", payload: scan("/m", 1, 9, "pending") }, { pendingScans: [scan("/m", 1, 9, "active")], waitingForScan: false }],
    ["SCAN_UPDATE of a finished scan keeps its status", { waitingForScan: true }, { type: "SCAN_UPDATE", payload: scan("/m", 9, 9, "complete") }, { pendingScans: [scan("/m", 9, 9, "complete")], waitingForScan: false }],
    ["SCAN_UPDATE ending a listed scan marks it complete", { pendingScans: [scan("/m", 3, 9, "active")] }, { type: "SCAN_UPDATE", payload: scan("/m", 9, 9, "complete") }, { pendingScans: [scan("/m", 9, 9, "complete")] }],
    ["SCAN_UPDATE trailing a scan's end leaves it complete", { pendingScans: [scan("/m", 9, 9, "complete")] }, { type: "SCAN_UPDATE", payload: scan("/m", 4, 9, "active") }, { pendingScans: [scan("/m", 9, 9, "complete")] }],
    ["SCAN_UPDATE takes the counts of its scan", { pendingScans: [scan("/a", 1, 5), scan("/m", 0, null, "pending")] }, { type: "SCAN_UPDATE", payload: scan("/m", 3, 9, "active") }, { pendingScans: [scan("/a", 1, 5), scan("/m", 3, 9, "pending")] }],
    ["DIR_INFO", {}, { type: "DIR_INFO", payload: { homeDir: "C:\\Users\\h", fileSeparator: "\\", os: "windows" } }, { homeDir: "C:\\Users\\h", fileSeparator: "\\", os: "windows" }],
    ["HOME_DIR", {}, { type: "HOME_DIR", payload: "/home/h" }, { homeDir: "/home/h" }],
    [
      "START_UP_DUMP",
      {},
      { type: "START_UP_DUMP", payload: { os: "linux", fileSeparator: "/", homeDir: "/h", isCloudConnected: true, shouldReconnectCloud: true, appInfo: { isFirstRun: false, needsOnboarding: true, appVersion: "1", appPublishVersion: "1b", localAccessCode: "abc", userId: "u", dbId: "d", locationId: "l", dbVersion: "4", lastCheckin: "t" } } },
      { os: "linux", homeDir: "/h", isCloudConnected: true, shouldReconnectCloud: true, isFirstRun: false, shouldShowOnboarding: true, appVersion: "1", localAccessCode: "abc", userId: "u", dbId: "d", dumpLoaded: true },
    ],
    ["PENDING_SCANS replaces the list", { pendingScans: [scan("/a", 1, 2)], waitingForScan: true }, { type: "PENDING_SCANS", payload: [scan("/b", 0, 1)] }, { pendingScans: [scan("/b", 0, 1)], waitingForScan: false }],
    ["PENDING_SCANS with null keeps the list", { pendingScans: [scan("/a", 1, 2)], waitingForScan: true }, { type: "PENDING_SCANS", payload: null }, { pendingScans: [scan("/a", 1, 2)], waitingForScan: false }],
    ["QUERY_RESULT SONGS", {}, { type: "QUERY_RESULT", payload: { type: "SONGS", payload: [song(1, "a", "b")] } }, { songs: [song(1, "a", "b")] }],
    ["QUERY_RESULT SONG_UPDATED replaces by id", { songs: [song(1, "a", "b"), song(2, "c", "d")] }, { type: "QUERY_RESULT", payload: { type: "SONG_UPDATED", payload: song(2, "x", "y") } }, { songs: [song(1, "a", "b"), song(2, "x", "y")] }],
    ["QUERY_RESULT SONGS_UPDATED replaces each", { songs: [song(1, "a", "b"), song(2, "c", "d")] }, { type: "QUERY_RESULT", payload: { type: "SONGS_UPDATED", payload: [song(1, "p", "q"), song(2, "r", "s")] } }, { songs: [song(1, "p", "q"), song(2, "r", "s")] }],
    ["QUERY_RESULT SONGLIST appends", { playlists: [{ id: 1, name: "a", tags: [] }] }, { type: "QUERY_RESULT", payload: { type: "SONGLIST", payload: { id: 2, name: "b", tags: [] } } }, { playlists: [{ id: 1, name: "a", tags: [] }, { id: 2, name: "b", tags: [] }] }],
    ["SYNC_STARTED", { waitingForCloudSync: true }, { type: "SYNC_STARTED" }, { waitingForCloudSync: false, isCloudSyncing: true }],
    ["SYNC_COMPLETE", { isCloudSyncing: true }, { type: "SYNC_COMPLETE", payload: 12 }, { isCloudSyncing: false }],
    ["CLOUD_CONNECTION_STATUS", {}, { type: "CLOUD_CONNECTION_STATUS", payload: { isCloudConnected: true, isWaitingForCloudConnection: true, shouldReconnectCloud: true } }, { isCloudConnected: true, isWaitingForCloudConnection: true, shouldReconnectCloud: true }],
  ])("%s", (_, start, action, want) => {
    expect(applyReply(base(start), action)).toMatchObject(want);
  });

  it.each<[string, Partial<ConsoleState>, { type: string; payload?: unknown }]>([
    ["an unknown tag", {}, { type: "SOMETHING_NEW", payload: 1 }],
    ["an unknown result tag", {}, { type: "QUERY_RESULT", payload: { type: "NOOP" } }],
    ["a player reply", {}, { type: "CLOUD_RESPONSE_PLAYER_ACTION", payload: { type: "PLAY" } }],
    ["a viewer reply", {}, { type: "CLOUD_RESPONSE_ACTION", payload: {} }],
    ["the same address again", { localNetAddress: "a" }, { type: "LOCAL_NET_ADDRESS", payload: "a" }],
    ["the same switches again", {}, { type: "USER_PREFS", payload: { ...initialState(null, null).userPrefs } }],
    ["a scan update for a path not in the list", { pendingScans: [scan("/a", 1, 2)] }, { type: "SCAN_UPDATE", payload: scan("/b", 1, 2) }],
    ["an update of a song that is not listed", { songs: [song(1, "a", "b")] }, { type: "QUERY_RESULT", payload: { type: "SONG_UPDATED", payload: song(9, "x", "y") } }],
    ["the same cloud flags", { isCloudConnected: true }, { type: "CLOUD_CONNECTION_STATUS", payload: { isCloudConnected: true, isWaitingForCloudConnection: false, shouldReconnectCloud: false } }],
    ["a staff OK", { karaokeSessions: [sess("a")] }, staff("OK")],
    ["a player view of an unknown session", { karaokeSessions: [sess("a")] }, staff("UPDATE_PLAYER_VIEW", { sessionId: "zz", joinCode: "J" })],
    ["a player view with no session list", {}, staff("UPDATE_PLAYER_VIEW", { sessionId: "a" })],
    ["a playlist of an unknown session", { karaokeSessions: [sess("a")] }, { type: "REQUESTED_SONGS_UPDATE", payload: { sessionId: "zz", playlist: { songs: [] } } }],
    ["an unknown staff reply", { karaokeSessions: [sess("a")] }, staff("SOMETHING")],
  ])("returns the same state for %s", (_, start, action) => {
    const s = base(start);
    expect(applyReply(s, action)).toBe(s);
  });

  describe("every reply of the server", () => {
    const tags = serverReplyTags();
    const where = (tag: string) => [(REDUCED_REPLY_TAGS as readonly string[]).includes(tag) && "reduced", (IGNORED_REPLY_TAGS as readonly string[]).includes(tag) && "ignored"].filter(Boolean);
    it.each(tags)("%s is reduced or listed as ignored, not both", (tag) => {
      expect(where(tag)).toHaveLength(1);
    });
    it("is found, and nothing else is reduced or ignored", () => {
      // Nothing found means the declaration moved or changed its form.
      expect(tags.length).toBeGreaterThan(10);
      expect([...REDUCED_REPLY_TAGS, ...IGNORED_REPLY_TAGS].filter((t) => !tags.includes(t))).toEqual([]);
    });
  });

  describe("a stored-song edit sent", () => {
    const stored = (id: number, artistName: string, title: string) => ({ id, artistName, title, album: "", year: "", track: "", genre: "", altTitle: "", altArtist: "" }) as SongStored;
    const held = [stored(1, "Blondie", "Call Me"), stored(2, "Toto", "Africa")];
    const sent = reduce(base({ storedSongs: held }), { kind: "storedUpdateSent", cmi: "9", songs: [stored(2, "Africa", "Toto")] });
    const result = (type: string, payload?: unknown) => ({ type: "QUERY_RESULT", payload: { type, payload } });
    it.each<[string, { type: string; payload?: unknown }, string | null, string[], boolean]>([
      ["is shown once its count arrives", result("COUNT", 1), "9", ["Blondie", "Africa"], false],
      ["is left out when it fails", result("FAILURE", "DB ERROR"), "9", ["Blondie", "Toto"], false],
      ["waits through a count that answers another request", result("COUNT", 1), "8", ["Blondie", "Toto"], true],
      ["waits through a count the server sends everyone", result("COUNT", 40), null, ["Blondie", "Toto"], true],
      ["waits through another reply", { type: "LOCAL_NET_ADDRESS", payload: "a" }, "9", ["Blondie", "Toto"], true],
    ])("%s", (_, action, cmi, artists, waiting) => {
      const after = reduce(sent, { kind: "reply", action, cmi });
      expect(after.storedSongs?.map((x) => x.artistName)).toEqual(artists);
      expect("9" in after.sentStoredUpdates).toBe(waiting);
    });

    it("reaches a list that arrived after it was sent", () => {
      const fresh = [stored(2, "Toto", "Africa"), stored(3, "Abba", "SOS")];
      const listed = reduce(sent, { kind: "reply", action: result("STORED_SONGS", fresh), cmi: "10" });
      const after = reduce(listed, { kind: "reply", action: result("COUNT", 1), cmi: "9" });
      expect(after.storedSongs?.map((x) => [x.id, x.artistName, x.title])).toEqual([[2, "Africa", "Toto"], [3, "Abba", "SOS"]]);
    });
  });

  describe("the first rows of a list still being read", () => {
    const preview = (payload: unknown, type = "STORED_SONGS") => ({ kind: "preview" as const, action: { type: "QUERY_RESULT", payload: { type, payload } } });
    const first = [{ id: 1 }] as unknown as SongStored[];
    it.each<[string, Partial<ConsoleState>, ReturnType<typeof preview> | { kind: "preview"; action: null }, Partial<ConsoleState>]>([
      ["show while no list is shown", {}, preview(first), { storedSongs: first, listPreview: true }],
      ["show as songs for a song list", {}, preview(first, "SONGS"), { songs: first as unknown as DbSong[], storedSongs: null, listPreview: true }],
      ["leave a list already shown", { storedSongs: [] }, preview(first), { storedSongs: [], listPreview: false }],
      ["leave the state for another result", {}, preview(3, "COUNT"), { storedSongs: null, listPreview: false }],
      ["are taken back when their list could not be read", { storedSongs: first, listPreview: true }, { kind: "preview", action: null }, { storedSongs: null, listPreview: false }],
      ["leave a whole list when a list could not be read", { storedSongs: first }, { kind: "preview", action: null }, { storedSongs: first, listPreview: false }],
    ])("%s", (_, from, m, want) => {
      expect(reduce(base(from), m)).toMatchObject(want);
    });

    it("give way to the whole list", () => {
      const all = [{ id: 1 }, { id: 2 }];
      const s = reduce(reduce(base(), preview(first)), { kind: "reply", action: { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: all } }, cmi: "3" });
      expect([s.storedSongs, s.listPreview]).toEqual([all, false]);
    });
  });

  describe("the song list asked for", () => {
    const songs = (cmi: string | null, type = "STORED_SONGS", payload: unknown = []) => ({ kind: "reply" as const, action: { type: "QUERY_RESULT", payload: { type, payload } }, cmi });
    const asked = reduce(base(), { kind: "listAsked", cmi: "5" });
    it.each<[string, ConsoleMsg[], string | null]>([
      ["is awaited until its answer", [], "5"],
      ["is answered by its list, empty or not", [songs("5")], null],
      ["is answered by a song-row list", [songs("5", "SONGS", [song(1, "Abba", "SOS")])], null],
      ["is answered by its failure", [songs("5", "FAILURE", "DB ERROR")], null],
      ["is still awaited after the list of another request", [songs("4")], "5"],
      ["is still awaited after a list sent to every console", [songs(null)], "5"],
      ["is still awaited after another reply", [{ kind: "reply", action: { type: "LOCAL_NET_ADDRESS", payload: "a" }, cmi: "5" }], "5"],
      ["is still awaited while its first rows are shown", [{ kind: "preview", action: songs("5", "STORED_SONGS", [{ id: 1 }]).action, cmi: "5" }], "5"],
      ["is answered when its reply could not be read", [{ kind: "preview", action: null, cmi: "5" }], null],
      ["is the one asked for last", [{ kind: "listAsked", cmi: "6" }, songs("5")], "6"],
    ])("%s", (_, msgs, want) => {
      expect(msgs.reduce(reduce, asked).listAsked).toBe(want);
    });
  });

  it("takes the app information and the local events", () => {
    let s = base();
    s = reduce(s, { kind: "appInfo", info: { isFirstRun: false, appVersion: "2", appPublishVersion: "2b", useLac: false } });
    expect(s).toMatchObject({ dumpLoaded: true, isFirstRun: false, appVersion: "2", userPrefs: { requireLocalLogin: false } });
    const same = reduce(s, { kind: "menu", menu: "main" });
    expect(same).toBe(s);
    s = reduce(s, { kind: "loginError", message: "no" });
    s = reduce(s, { kind: "login", user: { token: "t" } });
    expect(s).toMatchObject({ user: { token: "t" }, userLoginError: null });
    expect(reduce(s, { kind: "logout" }).user).toBeNull();
    expect(initialState(null, { isFirstRun: false, shouldShowTutorial: true })).toMatchObject({ isFirstRun: false, shouldShowTutorial: true });
    // Once ended, the onboarding stays ended when the next dump still asks for it.
    const dump = { type: "START_UP_DUMP", payload: { appInfo: { needsOnboarding: true } } };
    let o = applyReply(base(), dump);
    expect(o.shouldShowOnboarding).toBe(true);
    o = applyReply(reduce(o, { kind: "firstRunDone" }), dump);
    expect(o.shouldShowOnboarding).toBe(false);
    // The start-up information alone decides it before the dump comes, unless it ended already.
    const info = { kind: "appInfo", info: { needsOnboarding: true } } as const;
    expect(reduce(base(), info).shouldShowOnboarding).toBe(true);
    expect(reduce(base({ onboardingDone: true }), info).shouldShowOnboarding).toBe(false);
    expect(reduce(reduce(base(), { kind: "firstRunDone" }), info).shouldShowOnboarding).toBe(false);
  });
});

describe("staff replies on the session list", () => {
  it.each<[string, KaraokeSession[] | null, { type: string; payload?: unknown }, string[] | null]>([
    ["JOINED_KVR takes its sessions", null, { type: "JOINED_KVR", payload: { sessions: [sess("a"), sess("b")] } }, ["a", "b"]],
    ["UPDATE_ALL_SESSIONS replaces the list", [sess("a")], { type: "UPDATE_ALL_SESSIONS", payload: [sess("c")] }, ["c"]],
    ["PLAYER_SESSION_UPDATE replaces its session", [sess("a", { v: 1 }), sess("b")], { type: "PLAYER_SESSION_UPDATE", payload: sess("a", { v: 2 }) }, ["a", "b"]],
    ["PLAYER_SESSION_UPDATE appends a new one", [sess("a")], { type: "PLAYER_SESSION_UPDATE", payload: sess("b") }, ["a", "b"]],
    ["PLAYER_SESSION_UPDATE makes a list of one", [], { type: "PLAYER_SESSION_UPDATE", payload: sess("b") }, ["b"]],
    ["NEW_SESSION replaces its previous session", [sess("a"), sess("c")], { type: "NEW_SESSION", payload: { prevId: "a", session: sess("b") } }, ["b", "c"]],
    ["NEW_SESSION with an unknown previous id appends", [sess("a")], { type: "NEW_SESSION", payload: { prevId: "z", session: sess("b") } }, ["a", "b"]],
  ])("%s", (_, list, reply, want) => {
    expect(applyStaffReplyToSessions(list, reply)?.map((x) => x.playerState.sessionId) ?? null).toEqual(want);
  });

  it("replaces the player view, the request list and the playlist of one session", () => {
    let list = applyStaffReplyToSessions([sess("a"), sess("b")], { type: "UPDATE_PLAYER_VIEW", payload: { sessionId: "b", joinCode: "JC" } });
    expect(list?.[1].playerState.joinCode).toBe("JC");
    list = applyStaffReplyToSessions(list, { type: "UPDATE_SESSION_REQUEST_LIST", payload: { sessionId: "a", playlist: { songs: [], idx: 0 } } });
    list = applyStaffReplyToSessions(list, { type: "UPDATE_SESSION_PLAYLIST", payload: { sessionId: "a", playlist: { songs: [], idx: 3 } } });
    expect(list?.[0]).toMatchObject({ requestedSongs: { idx: 0 }, playlist: { idx: 3 } });
    expect(ids(applyReply(base({ karaokeSessions: list }), { type: "CLOUD_CONNECTION_DUMP", payload: { sessions: [sess("x")], isCloudConnected: true } }))).toEqual(["x"]);
  });
});

describe("request frames", () => {
  it("numbers the envelope before its frame and keeps numbers as numbers", () => {
    const first = requestFrame("GET_START_DUMP");
    const f = commandFrame("host", "sess", "UPDATE_PLAY_LIST_MAX_LENGTH", 7);
    if (typeof f === "string") throw new Error(f);
    const env = f.action.payload as { cmi: string; msg: unknown; senderId: string; destId: string; sentAt: number };
    expect(Number(env.cmi)).toBe(Number(first.cmi) + 1);
    expect(Number(f.cmi)).toBe(Number(first.cmi) + 2);
    expect(env).toMatchObject({ senderId: "host", destId: "sess", msg: { type: "UPDATE_PLAY_LIST_MAX_LENGTH", payload: 7, kind: "staff" } });
    expect(f.action.type).toBe("CLOUD_ACTION");
    expect(requestFrame("LIST_DIR", "/a", { currentPage: 2, pageSize: 100, totalPages: 3, totalItems: 250 }).page).toEqual({ currentPage: 2, pageSize: 100, totalPages: 3, totalItems: 250 });
  });

  it.each<[string, () => unknown, string]>([
    ["no destination", () => commandFrame("host", null, "PLAY"), "no destId"],
    ["no sender", () => commandFrame(null, "s", "PLAY"), "no senderId"],
    ["volume above 100", () => commandFrame("host", "s", "VOLUME", 101), "volume out of range"],
    ["volume below 0", () => commandFrame("host", "s", "VOLUME", -1), "volume out of range"],
    // A value from outside the type checks, such as a form field's text.
    ["volume as text", () => commandFrame("host", "s", "VOLUME", "50" as unknown as number), "volume out of range"],
  ])("a command with %s is not sent", (_, frame, why) => {
    expect(frame()).toBe(why);
  });

  it("types each command's payload by its tag", () => {
    const f = commandFrame("host", "s", "ACCEPT_REQUEST", { sessionId: "s", songRequestId: "r", songId: "17" });
    if (typeof f === "string") throw new Error(f);
    expect(f.action.payload).toMatchObject({ msg: { type: "ACCEPT_REQUEST", payload: { sessionId: "s", songRequestId: "r", songId: "17" }, kind: "staff" } });
    const bare = commandFrame("host", "s", "NEW_SESSION");
    expect(typeof bare !== "string" && Object.keys((bare.action.payload as { msg: object }).msg)).toEqual(["type", "kind"]);
    // Each line below fails the type check if it stops being an error: a tag outside the
    // vocabulary, a payload of the wrong type, a payload for a command without data, and
    // a command with data sent without it.
    // @ts-expect-error an unknown tag
    commandFrame("host", "s", "PLAY_LOUDER");
    // @ts-expect-error a text where a number belongs
    commandFrame("host", "s", "VOLUME", "50");
    // @ts-expect-error a payload for a command without data
    commandFrame("host", "s", "PLAY", 1);
    // @ts-expect-error a switch without its value
    commandFrame("host", "s", "SHOW_QRCODE");
    // @ts-expect-error a request of a song without the song's id
    commandFrame("host", "s", "REMOVE_SONG", { sessionId: "s", songRequestId: "r" });
    // @ts-expect-error a session mode outside the vocabulary
    commandFrame("host", "s", "UPDATE_SESSION_MODE", "karaokeNight");
  });

  it("types each request's payload by its tag", () => {
    expect(requestFrame("CANCEL_SCAN_DIR", "/music").action).toEqual({ type: "CANCEL_SCAN_DIR", payload: "/music" });
    // As above: each line fails the type check if it stops being an error.
    // @ts-expect-error a tag outside the vocabulary
    requestFrame("GET_ALL_THE_SONGS");
    // @ts-expect-error a payload for a request without data
    requestFrame("GET_START_DUMP", "now");
    // @ts-expect-error a folder listing without its folder
    requestFrame("LIST_DIR");
    // @ts-expect-error a song list without its name
    requestFrame("INSERT_SONGLIST", { id: null, tags: [], songs: null });
    // @ts-expect-error a page for a request without data
    requestFrame("GET_SONGLISTS", undefined, { currentPage: 0, pageSize: 1, totalPages: 1, totalItems: 1 });
  });
});

describe("folder paths", () => {
  it.each([
    ["/home/x/Music", "/", "/home/x"],
    ["/home", "/", "/"],
    ["/", "/", "/"],
    ["/home/x/", "/", "/home"],
    ["C:\\Users\\x", "\\", "C:\\Users"],
    ["C:\\Users", "\\", "C:\\"],
    ["C:\\", "\\", "C:\\"],
    ["C:", "\\", "C:"],
    ["\\\\nas\\share\\karaoke", "\\", "\\\\nas\\share"],
    ["music", "/", "music"],
  ])("up from %j (separator %j) is %j", (path, sep, want) => {
    expect(parentPath(path, sep)).toBe(want);
  });

  it.each([
    ["/home/x", "/", [["/", "/"], ["home", "/home"], ["x", "/home/x"]]],
    ["C:\\Users\\x", "\\", [["C:", "C:\\"], ["Users", "C:\\Users"], ["x", "C:\\Users\\x"]]],
  ])("segments of %j", (path, sep, want) => {
    expect(pathSegments(path, sep).map((s) => [s.label, s.path])).toEqual(want);
  });
});

describe("retry delays", () => {
  it.each([[1, 500, 1000], [3, 1500, 2000], [9, 4500, 5000], [12, 5000, 5000], [40, 5000, 5000]])("attempt %i: watchdog %i ms, after a close %i ms", (n, watchdog, close) => {
    expect(watchdogDelay(n)).toBe(watchdog);
    expect(reconnectDelay(n)).toBe(close);
  });
});

/** A login check that answers "no login" and records the addresses it was asked. */
function forgettingCheck() {
  const checks: string[] = [];
  const fetchFn = (async (url: string) => {
    checks.push(url);
    return new Response("", { status: 200 });
  }) as unknown as typeof fetch;
  return { checks, fetchFn };
}

describe("frames read away from the page", () => {
  it("are handed on in arrival order, with the number of the request they answer", async () => {
    FakeSocket.all = [];
    const socket = new PageSocket("ws://x", (u) => new FakeSocket(u));
    const got: [string | undefined, string | null][] = [];
    socket.onAction((a, cmi) => got.push([a.type, cmi]));
    socket.connect();
    const ws = FakeSocket.all[0];
    ws.open();
    let finish: (f: { action: { type: string }; cmi: string | null }) => void = () => {};
    ws.onmessage?.({ data: new Promise((r) => (finish = r)) });
    ws.receive({ mid: 2, cst: 0, cmi: "7", action: { type: "SMALL" }, wantsAck: false });
    ws.onmessage?.({ data: Promise.resolve(undefined) });
    ws.receive({ mid: 3, cst: 0, cmi: null, action: { type: "LAST" }, wantsAck: false });
    await Promise.resolve();
    expect(got).toEqual([]);
    finish({ action: { type: "LARGE" }, cmi: "6" });
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([["LARGE", "6"], ["SMALL", "7"], ["LAST", null]]);
    // With nothing waiting, a text frame is handed on at once.
    ws.receive({ mid: 4, cst: 0, cmi: "8", action: { type: "NOW" }, wantsAck: false });
    expect(got.at(-1)).toEqual(["NOW", "8"]);
  });

  it("tell a list's first rows at once when nothing is ahead, and take them back when the list cannot be read", async () => {
    FakeSocket.all = [];
    const socket = new PageSocket("ws://x", (u) => new FakeSocket(u));
    const previews: [string | undefined, string | null][] = [];
    socket.onPreview((a, cmi) => previews.push([a?.type, cmi]));
    socket.connect();
    const ws = FakeSocket.all[0];
    ws.open();
    const head = (cmi: string) => ({ action: { type: "QUERY_RESULT", payload: { type: "STORED_SONGS", payload: [] } }, cmi });
    const reading = () => {
      let finish: (f: unknown) => void = () => {};
      const data = new Promise((r) => (finish = r));
      return { data, finish };
    };
    const first = reading();
    (ws.onmessage as (ev: unknown) => void)({ data: first.data, preview: head("3") });
    expect(previews).toEqual([["QUERY_RESULT", "3"]]);
    // Behind a frame still being read, a list shows when it is whole, not before.
    const second = reading();
    (ws.onmessage as (ev: unknown) => void)({ data: second.data, preview: head("6") });
    expect(previews).toHaveLength(1);
    first.finish(undefined);
    await new Promise((r) => setTimeout(r, 0));
    expect(previews).toEqual([["QUERY_RESULT", "3"], [undefined, "3"]]);
    second.finish(undefined);
    await new Promise((r) => setTimeout(r, 0));
    expect(previews).toHaveLength(2);
  });
});

describe("socket failures and stale logins", () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("keeps one retry timer and asks the login check after every second failed open", async () => {
    const socket = new PageSocket("ws://x", (u) => new FakeSocket(u));
    const { checks, fetchFn } = forgettingCheck();
    let stale = 0;
    watchStaleLogin(socket, { loginCheckUrl: "http://x/logincheck/5", sameOrigin: true }, () => true, () => stale++, fetchFn);
    socket.send({ a: 1 });
    socket.connect();
    expect(FakeSocket.all).toHaveLength(1);
    FakeSocket.all[0].drop();
    expect(checks).toHaveLength(0);
    vi.advanceTimersByTime(reconnectDelay(1));
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].drop();
    expect(checks).toEqual(["http://x/logincheck/5"]);
    await vi.runOnlyPendingTimersAsync();
    await Promise.resolve();
    expect(stale).toBe(1);
    // One open resets the count; the queued frame went out once.
    const ws = FakeSocket.all.at(-1)!;
    ws.open();
    expect(socket.failedOpens).toBe(0);
    expect(ws.sent).toEqual(['{"a":1}']);
  });

  it("keeps the login when the check answers a login", async () => {
    const socket = new PageSocket("ws://x", (u) => new FakeSocket(u));
    let stale = 0;
    const fetchFn = (async () => new Response('{"token":"t"}', { status: 200 })) as unknown as typeof fetch;
    watchStaleLogin(socket, { loginCheckUrl: "u", sameOrigin: true }, () => true, () => stale++, fetchFn);
    socket.connect();
    FakeSocket.all[0].drop();
    vi.advanceTimersByTime(5000);
    FakeSocket.all[1].drop();
    await vi.advanceTimersByTimeAsync(0);
    expect(stale).toBe(0);
  });

  it("never asks the check from a page of another origin, whose requests carry no cookie", async () => {
    const socket = new PageSocket("ws://x", (u) => new FakeSocket(u));
    const { checks, fetchFn } = forgettingCheck();
    let stale = 0;
    watchStaleLogin(socket, { loginCheckUrl: "u", sameOrigin: false }, () => true, () => stale++, fetchFn);
    socket.connect();
    for (let i = 0; i < 4; i++) {
      FakeSocket.all.at(-1)!.drop();
      await vi.advanceTimersByTimeAsync(5000);
    }
    expect(FakeSocket.all.length).toBeGreaterThan(4);
    expect(checks).toEqual([]);
    expect(stale).toBe(0);
  });
});

describe("notifications", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows at most two, promotes the waiting ones and clears all", () => {
    const n = new Notifier();
    const a = n.add({ kind: "info", message: "a", autodismiss: true });
    n.add({ kind: "error", message: "b", autodismiss: false });
    n.add({ kind: "info", message: "c", autodismiss: false });
    expect(n.shown.map((x) => x.message)).toEqual(["a", "b"]);
    expect(n.waiting.map((x) => x.message)).toEqual(["c"]);
    vi.advanceTimersByTime(AUTODISMISS_MS);
    expect(n.shown.map((x) => x.message)).toEqual(["b", "c"]);
    expect(n.shown.some((x) => x.id === a)).toBe(false);
    n.add({ kind: "info", message: "d", autodismiss: false });
    n.clear();
    expect([n.shown, n.waiting]).toEqual([[], []]);
  });

  it.each([
    [{ type: "FLASH_MESSAGE", payload: { status: "Error", message: "m", autodismiss: true } }, { kind: "error", message: "m", autodismiss: true }],
    [{ type: "FLASH_MESSAGE", payload: { status: "Success", message: "m", autodismiss: false } }, { kind: "success", message: "m", autodismiss: false }],
    [{ type: "FLASH_MESSAGE", payload: { status: "Warning", message: "m" } }, { kind: "warning", message: "m", autodismiss: false }],
    [{ type: "FLASH_MESSAGE", payload: { status: "Info", message: "m" } }, { kind: "info", message: "m", autodismiss: false }],
    [{ type: "FEATURE_NOT_ENABLED", payload: "sync" }, { kind: "error", message: "Feature not enabled: sync", autodismiss: true }],
    [{ type: "USER_PREFS", payload: {} }, null],
  ])("%j becomes %j", (action, want) => {
    expect(noteOf(action)).toEqual(want);
  });

  it.each([
    [{ type: "SYNC_FAILED", payload: "No user" }, { kind: "error", message: "Sync failed: No user", autodismiss: true }],
    [{ type: "SYNC_FAILED", payload: "" }, { kind: "error", message: "Sync failed: Unknown error", autodismiss: true }],
    [{ type: "QUERY_RESULT", payload: { type: "FAILURE", payload: "DB ERROR" } }, { kind: "error", message: "DB ERROR", autodismiss: true }],
    [{ type: "QUERY_RESULT", payload: { type: "FAILURE" } }, { kind: "error", message: "Request failed", autodismiss: true }],
    [{ type: "QUERY_RESULT", payload: { type: "COUNT", payload: 2 } }, null],
    [{ type: "SYNC_COMPLETE", payload: "3" }, null],
  ])("the failure %j is shown as %j", (action, want) => {
    expect(failureNoteOf(action)).toEqual(want);
  });
});

describe("screen rules", () => {
  it.each([
    [{ currentPage: 1, pageSize: 12, totalPages: 1, totalItems: 12 }, 12, 11],
    [null, 7, 7],
  ])("scan count for page %j with %i listed is %i", (page, listed, want) => {
    expect(scanCount(page, listed)).toBe(want);
  });

  it.each([
    [scan("/a", 1, 3), "33.33"],
    [scan("/a", null, 3), "0.00"],
    [scan("/a", 3, null), "0.00"],
    [scan("/a", 0, 0), "0.00"],
    [scan("/a", 5, 5), "100.00"],
  ])("progress of %j", (s, want) => expect(scanPercent(s)).toBe(want));

  it.each([
    ["IGNORE", "", { action: "IGNORE" }],
    ["UNZIP_TO_TEMP_DIR", "/x", { action: "UNZIP_TO_TEMP_DIR" }],
    ["UNZIP_TO_NEW_DIR", "", null],
    ["UNZIP_TO_NEW_DIR", "/out", { action: "UNZIP_TO_NEW_DIR", payload: "/out" }],
  ])("zip strategy %s with folder %j", (action, folder, want) => expect(zipStrategy(action, folder)).toEqual(want));

  it("formats durations, user ids, QR pages and the sign-in errors", () => {
    expect([formatDuration("185"), formatDuration(59), formatDuration(""), formatDuration("x")]).toEqual(["3:05", "0:59", "", ""]);
    expect(shortUserId("7d1c3f0e-2b8a-4c55-9e61-0f5a2d9b8c41")).toBe("2b8a 4c55 9e61");
    expect(shortUserId("7d1c3f0e2b8a4c559e610f5a2d9b8c41")).toBe("2b8a 4c55 9e61");
    expect(qrPageUrl("https://g.example/", "VENUE", "QX7K")).toBe("https://g.example/q/VENUE/?jc=QX7K");
    expect(qrPageUrl("https://g.example", "VENUE", null)).toBe("https://g.example/q/VENUE/");
    expect(signInErrorMessage("no_code")).toBe("Verification Failed, if this continues please contact support");
    expect(signInErrorMessage("needs_email_verification")).toBe("Please check your email to complete signup");
    expect(signInErrorMessage("other")).toBe("Something went wrong, if this continues please contact support");
  });

  it.each([
    ["ready", ["PLAY", "NEXT"]],
    ["paused", ["PLAY", "NEXT"]],
    ["playing", ["PAUSE", "NEXT"]],
    ["idle", []],
    ["loading", []],
    ["error", []],
  ])("controls while %s", (st, want) => expect(controlsFor(st)).toEqual(want));

  it("shows a countdown song end and sends only pause or autoplay", () => {
    expect(songEndLabel({ countdown: 5 })).toBe("COUNTDOWN-5");
    expect(songEndLabel("pause")).toBe("pause");
    expect(["pause", "autoplay", "COUNTDOWN-5"].map(songEndValue)).toEqual(["pause", "autoplay", "autoplay"]);
  });

  it.each([
    ["a new list", null, "Rock", ["a"], "b", { type: "INSERT_SONGLIST", payload: { id: null, name: "Rock", tags: ["a", "b"], songs: null } }],
    ["an edited list", { id: 4, name: "Old", tags: [] }, "New", [], "", { type: "UPDATE_SONGLIST", payload: { id: 4, name: "New", tags: [], songs: null } }],
    ["no name", null, " ", [], "", "Name is required"],
    ["eleven tags", null, "x", Array.from({ length: 10 }, (_, i) => `t${i}`), "t10", "Tags limit is 10"],
  ])("song list form with %s", (_, selected, name, tags, typing, want) => {
    expect(songlistRequest(selected, name, tags, typing)).toEqual(want);
  });
});

describe("library edits", () => {
  const rows = [song(1, "ABBA", "Waterloo"), song(2, "Queen", "Bohemian Rhapsody"), song(3, "Toto", "Africa")];
  it("collects edits, withdraws an edit back to the first value and sends whole rows", () => {
    let e: Edits = new Map();
    e = withEdit(e, 1, "title", "Waterloo!", "Waterloo");
    e = withEdit(e, 1, "artist", "Abba", "ABBA");
    e = withEdit(e, 2, "title", "BR", "Bohemian Rhapsody");
    e = withEdit(e, 2, "title", "Bohemian Rhapsody", "Bohemian Rhapsody");
    expect([...e.keys()]).toEqual([1]);
    expect(songUpdates(rows, e)).toEqual([{ id: 1, artist: "Abba", title: "Waterloo!", album: "A", year: "1999", track: "1", genre: "pop" }]);
    expect(withEdit(withEdit(new Map(), 3, "title", "x", "Africa"), 3, "title", "Africa", "Africa").size).toBe(0);
  });

  it("swaps artist and title of the selected songs", () => {
    expect(swappedSongs(rows, new Set([1, 3])).map((s) => [s.id, s.artist, s.title])).toEqual([[1, "Waterloo", "ABBA"], [3, "Africa", "Toto"]]);
    const stored = [{ id: 5, artistName: "A", title: "T", album: "", year: "", track: "", genre: "", altTitle: "", altArtist: "" }] as SongStored[];
    expect(swappedStored(stored, new Set([5]))[0]).toMatchObject({ id: 5, artistName: "T", title: "A" });
  });

  it("filters on every typed word, case aside", () => {
    const idx = searchIndex(rows, (r) => `${r.artist} ${r.title}`);
    expect(matching(idx, "")).toBeNull();
    expect(matching(idx, "queen")).toEqual([1]);
    expect(matching(idx, "a wat")).toEqual([0]);
  });

  it("filters accents aside, whichever way a name spells them", () => {
    // Names from file names may come with their accents as separate marks.
    const names = ["Beyonc\u00e9 - Halo", "Mo\u0308tley Cru\u0308e - Kickstart", "Sin\u00e9ad O'Connor - Nothing Compares"];
    const idx = searchIndex(names, (n) => n);
    const cases: [string, number[]][] = [
      ["beyonce", [0]],
      ["BEYONC\u00c9", [0]],
      ["M\u00f6tley", [1]],
      ["MOTLEY crue", [1]],
      ["sinead o'connor", [2]],
      ["Sine\u0301ad", [2]],
    ];
    for (const [q, want] of cases) expect(matching(idx, q), q).toEqual(want);
  });

  it.each<[string, number[] | null, number[], boolean]>([
    ["no filter, every row selected", null, [1, 2, 3], true],
    ["no filter, one row not selected", null, [1, 2], false],
    ["one row shown and selected", [1], [2], true],
    ["one row shown, not selected, one hidden selected", [1], [3], false],
    ["two shown, as many selected but one of them hidden", [0, 1], [1, 3], false],
    ["nothing shown", [], [1], false],
  ])("the select-all box with %s", (_, shown, selected, want) => {
    expect(allShownSelected(rows, shown, (r) => r.id, new Set(selected))).toBe(want);
  });

  it("selects and clears the rows shown, leaving the hidden ones", () => {
    const on = withShownSelection(new Set([3]), rows, [0, 1], (r) => r.id, true);
    expect([...on].sort()).toEqual([1, 2, 3]);
    expect([...withShownSelection(on, rows, [1], (r) => r.id, false)].sort()).toEqual([1, 3]);
    expect(withShownSelection(new Set([1]), rows, null, (r) => r.id, false).size).toBe(0);
  });

  it("renders only the rows in view", () => {
    expect(visibleRange(0, 600, 100000)).toEqual([0, 28]);
    expect(visibleRange(300000, 600, 100000)).toEqual([9992, 10028]);
    expect(visibleRange(0, 600, 3)).toEqual([0, 3]);
  });
});

describe("addresses and login", () => {
  it.each([
    ["page served on another port", { protocol: "http:", host: "192.168.1.5:8123" }, null, "http://192.168.1.5:8123", true],
    ["desktop window with the injected port", { protocol: "kovira:", host: "localhost" }, 40123, "http://localhost:40123", false],
    ["injected port wins over the page's origin", { protocol: "http:", host: "localhost:1" }, 40123, "http://localhost:40123", false],
    ["desktop window on the server's own origin", { protocol: "http:", host: "localhost:40123" }, 40123, "http://localhost:40123", true],
  ])("%s", (_, loc, port, http, sameOrigin) => {
    const a = serverAddresses(loc, CONSOLE_TOKEN, port);
    expect(a.httpBase).toBe(http);
    expect(a.sameOrigin).toBe(sameOrigin);
    expect(a.loginCheckUrl).toBe(http + "/logincheck/5");
    expect(a.wsUrl).toBe(http.replace("http", "ws") + "/ws/5?loc_id=00000000-0000-0000-0000-000000000000&token=xpy.91742");
    const l = consoleLinks(http, port !== null);
    expect(l.signIn(7, "h")).toBe(http + "/loginservice?w=5&d=7&hn=h&action=login");
    expect(l.account(7)).toBe(http + "/accountservice?w=5&d=7");
    expect(l.makerSignIn).toMatch(new RegExp(`kvr/signup/\\?action=signin&wsid=5&ist=${port === null ? 0 : 1}&next_sessions=1$`));
  });

  it.each([
    [{ port: 40123 }, 40123],
    [{ port: 0 }, null],
    [{ port: 70000 }, null],
    [{ port: "40123" }, null],
    [undefined, null],
  ])("the shell's bridge %j gives the port %j", (bridge, want) => {
    globalThis.__KOVIRA_SHELL__ = bridge as never;
    try {
      expect(shellPort()).toBe(want);
    } finally {
      delete globalThis.__KOVIRA_SHELL__;
    }
  });

  it.each([
    ["a browser opens it", true, true, [], []],
    ["no browser opens it: the player's own window", false, true, ["open_player_page"], [PLAYER_WINDOW_NOTICE]],
    ["neither opens it", false, false, ["open_player_page"], []],
  ])("the player's address, opened three times: %s", async (_, opens, windowOpens, invoked, told) => {
    const calls: string[] = [];
    globalThis.__KOVIRA_SHELL__ = {
      port: 40123,
      openUrl: async (url) => {
        expect(url).toBe("http://localhost:40123/player/");
        if (!opens) throw new Error("no program could open the address (xdg-open ended with 4)");
        return null;
      },
      invoke: async (command) => {
        calls.push(command);
        if (!windowOpens) throw new Error("failed to build player window");
        return null;
      },
    };
    try {
      // The host reopens the player: the notice of its own window comes once, not a column of it.
      const shell = makeShell("http://localhost:40123");
      const notices: string[] = [];
      for (let i = 0; i < 3; i++) {
        shell.openPlayer("http://localhost:40123/player/", (m) => notices.push(m));
        await new Promise((r) => setTimeout(r, 0));
      }
      expect(calls).toEqual([...invoked, ...invoked, ...invoked]);
      expect(notices).toEqual(told);
    } finally {
      delete globalThis.__KOVIRA_SHELL__;
    }
  });

  const answer = (status: number, body: unknown) => (async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;
  it.each([
    ["a login", answer(200, { token: "t", id: "i" }), { user: { token: "t", id: "i" } }],
    ["a refusal", answer(200, { error: "Invalid", message: "Invalid username or password" }), { error: { error: "Invalid", message: "Invalid username or password" } }],
    ["an error status", answer(500, { error: "boom" }), { error: { error: "boom", message: undefined } }],
    ["a network failure", (async () => Promise.reject(new Error("down"))) as unknown as typeof fetch, { error: { error: "unknown", message: "login failed" } }],
  ])("posting the login gives %s", async (_, fetchFn, want) => {
    expect(await postLogin("u", "host", "pw", fetchFn)).toEqual(want);
  });
});
