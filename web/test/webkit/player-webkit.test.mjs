// The player in WebKit, the engine of the desktop program's windows and of Safari-class
// browsers, against the real server and the stand-in cloud, under Xvfb: the desktop
// program's own player window (steered through its control lines), and WebKitGTK's
// MiniBrowser with WebKit's default policy (driven through WebKitWebDriver). The test
// plays the cloud's side: it puts an MP3 with CD+G graphics, an H.264/AAC MP4 and a
// zipped pair on the player one after another, each once the one before has ended.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Builder, By } from "selenium-webdriver";
import { entry, playerState } from "../support/fakeServer.mjs";
import { h264Mp4Missing, makeCdg, makeH264Mp4, makeMp3, makeZip } from "../support/fixtures.mjs";
import { FIRST_PASSCODE, freePort, serverMissing } from "../support/serverProcess.mjs";
import { StandInCloud, standInMissing } from "../support/standInCloud.mjs";
import { DesktopProcess, desktopMissing, onPath } from "../support/desktopProcess.mjs";
import { HostSocket, answerSnapshots, fromCloud, playerOptions, signIn, startHostedServer } from "../support/hostSession.mjs";
import { until } from "../support/harness.mjs";
import { LinkProxy } from "../support/linkProxy.mjs";

const MINIBROWSER = ["/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"].map((d) => path.join(d, "webkit2gtk-4.1/MiniBrowser")).find((f) => fs.existsSync(f));

const missing = desktopMissing() || standInMissing() || h264Mp4Missing() || (!onPath("WebKitWebDriver") || !MINIBROWSER ? "no WebKitWebDriver and MiniBrowser (webkit2gtk-driver; scripts/install-deps.sh installs it)" : false);
if (missing) console.log(`# skipping the player's WebKit tests: ${missing}`);
const lane = (name, fn) => test(name, { skip: missing }, fn);

const SESSION_ID = "d6e2f3a4-5b6c-4d7e-8f90-a1b2c3d4e5f6";
const PAIR = "Émilie Ødegård - Café Noël";
const VIDEO = "Video Band - H264 Nights";
const ZIP = "Zip Künstler - Gepackte Weise";
const LONG = "Link Artist - Long Song";
// Red tile at 0.1 s (row 2, column 5).
const cdg = (seconds) => makeCdg(seconds, [{ at: 30, row: 2, col: 5, colour: 1 }]);

let cloud;
let desktop;
let host;
let media;
let userId;
let storedLogin;
let cloudState;
const songIds = {};

before(async () => {
  if (missing) return;
  media = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "kovira-webkit-media-")));
  // Each MP3 has its own length: the library keeps one song per audio content. Each song
  // is long enough for a few looks at its time on a loaded machine.
  fs.writeFileSync(path.join(media, PAIR + ".mp3"), makeMp3(5));
  fs.writeFileSync(path.join(media, PAIR + ".cdg"), cdg(5));
  makeH264Mp4(5, path.join(media, VIDEO + ".mp4"));
  fs.writeFileSync(path.join(media, ZIP + ".zip"), await makeZip({ [ZIP + ".mp3"]: makeMp3(5.5), [ZIP + ".cdg"]: cdg(5.5) }));
  // Long enough to cut the link while it plays.
  fs.writeFileSync(path.join(media, LONG + ".mp3"), makeMp3(20));
  fs.writeFileSync(path.join(media, LONG + ".cdg"), cdg(20));

  cloud = await new StandInCloud().start();
  // No program opens http addresses in this home: its own choice fails, and so does
  // xdg-open's fallback of $BROWSER.
  desktop = new DesktopProcess({ env: { ...cloud.env, BROWSER: "false", XDG_CURRENT_DESKTOP: "" } });
  fs.mkdirSync(desktop.env.XDG_CONFIG_HOME, { recursive: true });
  fs.mkdirSync(path.join(desktop.env.XDG_DATA_HOME, "applications"), { recursive: true });
  fs.writeFileSync(path.join(desktop.env.XDG_CONFIG_HOME, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/http=kovira-test-opener.desktop\n");
  fs.writeFileSync(path.join(desktop.env.XDG_DATA_HOME, "applications", "kovira-test-opener.desktop"), "[Desktop Entry]\nType=Application\nName=Opener\nExec=false %u\n");
  await desktop.start();
  // The host signed in on an earlier night: this start knows the account.
  await signIn(desktop.origin);
  assert.equal(await desktop.stop(), 0, desktop.log());
  await desktop.start();
  host = new HostSocket(desktop.origin);
  await host.open;
  userId = await host.userId();
  await host.scan(media, { action: "PARSE_FILENAME_ONLY" });
  await host.libraryHas([PAIR + ".mp3", VIDEO + ".mp4", ZIP + ".zip", LONG + ".mp3"], songIds);
  cloudState = playerState({ sessionId: SESSION_ID, joinCode: "KV42", volume: 60, locationId: userId, locationCode: "VENUE", playerId: userId, options: playerOptions() });
  answerSnapshots(cloud, userId, SESSION_ID, () => cloudState);
  await host.connectCloud();

  // The player's login, as the page stores it after its login form.
  const login = await fetch(desktop.origin + "/login/5", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ username: "tv", password: FIRST_PASSCODE }) });
  assert.equal(login.status, 200, "the player's login");
  storedLogin = Buffer.from(JSON.stringify(await login.json())).toString("base64");
});

after(async () => {
  host?.close();
  const code = await desktop?.dispose();
  await cloud?.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
  if (code !== undefined && code !== null) assert.equal(code, 0, "the desktop program ends cleanly");
});

/** The cloud makes `song` the session's current song. */
function queue(song) {
  cloudState = { ...cloudState, currentSong: song, nextSong: null };
  cloud.send(fromCloud(userId, "player", "UPDATE_PLAYLIST_SONGS", { currentSong: song, nextSong: null, upcomingSongs: null, lastSong: null }));
}

/** Stores the player's login in the page and loads it again (the reload carries no gesture). */
const storeLoginScript = () =>
  `(localStorage.getItem('zuqtoken') === ${JSON.stringify(storedLogin)} || (localStorage.setItem('zuqtoken', ${JSON.stringify(storedLogin)}), setTimeout(() => location.reload(), 0)), 1)`;

/** What the stage shows: its media elements, the click notice, its text. */
const STAGE = `JSON.stringify({
  app: !!document.querySelector('.playerapp'),
  text: document.body.innerText.slice(0, 300),
  media: Array.from(document.querySelectorAll('audio, video')).map((m) => ({ tag: m.tagName, src: m.currentSrc || m.src, paused: m.paused, t: m.currentTime, error: m.error && m.error.code })),
})`.replace(/\s*\n\s*/g, " ");

/** The colour of the CD+G canvas where the graphics draw the red tile at 0.1 s. */
const RED_TILE = `(() => {
  const c = document.querySelector('canvas.cdgcanvas');
  if (!c) return 'no canvas';
  const scale = Math.min(c.width / 300, c.height / 216);
  return Array.from(c.getContext('2d').getImageData(Math.floor(32 * scale), Math.floor(30 * scale), 1, 1).data).join();
})()`.replace(/\s*\n\s*/g, " ");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits for the player's stage (the page has taken the stored login and the session). */
async function showsTheStage(view) {
  for (const end = Date.now() + 60000; ; await sleep(200)) {
    const stage = JSON.parse(await view.evaluate(STAGE));
    if (stage.app) return;
    assert.ok(Date.now() < end, `the player's stage: ${JSON.stringify(stage)}`);
  }
}

/**
 * Waits until the song's own media element plays on `view` and its time moves on,
 * clicking the screen when the stage asks for a click, at most `budget.clicks` times.
 */
async function playing(view, song, budget) {
  let first = null;
  const end = Date.now() + 60000;
  for (;;) {
    const stage = JSON.parse(await view.evaluate(STAGE));
    if (stage.text.includes("Error Loading Media")) assert.fail(`${song.file} did not load: ${JSON.stringify(stage)}`);
    if (stage.text.includes("Please Click Screen to Play")) {
      assert.ok(budget.clicks > 0, `${song.file} waits for a click with none left: ${JSON.stringify(stage)}`);
      budget.clicks--;
      await view.click();
    }
    const m = stage.media.find((x) => x.tag === song.tag && song.own(x.src) && !x.paused && x.t > 0);
    if (m && first !== null && m.t > first) return;
    if (m) first ??= m.t;
    assert.ok(Date.now() < end, `${song.file} playing with its time moving on: ${JSON.stringify(stage)}`);
    await sleep(200);
  }
}

/**
 * Plays the three songs one after another on a player `view` ({ evaluate(script) -> text,
 * click() }), each as soon as the one before has ended, with at most `clicks` clicks on the
 * screen in all, given only when the stage asks for one.
 */
async function playsTheThree(view, clicks) {
  const songs = [
    { file: PAIR + ".mp3", title: "Café Noël", tag: "AUDIO", own: (src) => src.endsWith(`/media/${userId}/${songIds[PAIR + ".mp3"]}`), cdg: true },
    { file: VIDEO + ".mp4", title: "H264 Nights", tag: "VIDEO", own: (src) => src.endsWith(`/media/${userId}/${songIds[VIDEO + ".mp4"]}`), cdg: false },
    { file: ZIP + ".zip", title: "Gepackte Weise", tag: "AUDIO", own: (src) => src.startsWith("blob:"), cdg: true },
  ];
  const budget = { clicks };
  for (const song of songs) {
    const from = cloud.frames.length;
    const request = entry(randomUUID(), songIds[song.file], song.title, "Zoë");
    queue(request);
    await playing(view, song, budget);
    if (song.cdg) {
      let pixel = "";
      for (const until = Date.now() + 30000; pixel !== "255,0,0,255" && Date.now() < until; await sleep(200)) pixel = await view.evaluate(RED_TILE);
      assert.equal(pixel, "255,0,0,255", `the CD+G graphics of ${song.file} drawn`);
    }
    await cloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ON_SONG_END" && f.json.msg.payload === request.id, { from, timeoutMs: 60000, what: `the end of ${song.file}` });
    // The next singer takes the stage: the next song comes a little after the end. (WebKit
    // lets a page start media within a second of the end of one that a gesture started.)
    await sleep(2500);
    const errors = cloud.frames.slice(from).filter((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ERROR_REPORT");
    assert.deepEqual(errors.map((f) => f.json.msg.payload), [], `no media error of ${song.file} reached the relay`);
  }
}

/** Waits until `window` is open with its page `url` loaded. */
async function loads(window, url) {
  const loaded = `${url} complete`;
  for (const end = Date.now() + 60000; ; await sleep(200)) {
    const got = await desktop.evaluate(window, "location.href + ' ' + document.readyState").catch((e) => String(e));
    if (got === loaded) return;
    assert.ok(Date.now() < end, `${window}'s page ${url}: ${got}`);
  }
}

lane("the console's Open player in new window, with no browser to open it, opens the desktop's own player window and says so", async () => {
  await loads("main", "kovira://localhost/index.html");
  await desktop.evaluate("main", storeLoginScript());
  // The console's clicks: the cloud connection's screen, then its button (once).
  const click = (selector, text) =>
    desktop.evaluate("main", `(() => { const b = Array.from(document.querySelectorAll(${JSON.stringify(selector)})).find((x) => x.textContent.includes(${JSON.stringify(text)})); if (!b) return 'none'; b.click(); return 'clicked'; })()`);
  for (const end = Date.now() + 60000; (await desktop.evaluate("main", "document.querySelector('button[aria-label=\"Cloud Connection\"]') ? 'clicked' : 'none'")) !== "clicked"; await sleep(200)) {
    assert.ok(Date.now() < end, `the console: ${await desktop.evaluate("main", "document.body.textContent.slice(0, 300)")}`);
  }
  await desktop.evaluate("main", "(document.querySelector('button[aria-label=\"Cloud Connection\"]').click(), 1)");
  for (const end = Date.now() + 60000; (await click("button", "Open player in new window")) !== "clicked"; await sleep(200)) {
    assert.ok(Date.now() < end, `the session screen: ${await desktop.evaluate("main", "document.body.textContent.slice(0, 300)")}`);
  }
  await loads("player", "kovira://localhost/player/index.html");
  const end = Date.now() + 30000;
  const notice = "No browser could open the player, so it opened in a window of its own.";
  for (let text = ""; !(text = await desktop.evaluate("main", "document.body.textContent")).includes(notice); await sleep(200)) {
    assert.ok(Date.now() < end, `the console's notice: ${text}`);
  }
  await closes("player");
});

/** Closes the desktop's `window` and waits until it has gone. */
async function closes(window) {
  desktop.send(`close ${window}`);
  for (const end = Date.now() + 30000; ; await sleep(200)) {
    try {
      await desktop.evaluate(window, "1");
    } catch (e) {
      if (/no such window/.test(String(e))) return;
      throw e;
    }
    assert.ok(Date.now() < end, `the ${window} window closed`);
  }
}

/** Opens the desktop's player window with the stored login and plays the three in it, with no click; closes it. */
async function playsInTheDesktopsWindow() {
  const from = desktop.lines.length;
  desktop.send("invoke main open_player_page");
  assert.equal(await desktop.line(/^control: reply open_player_page/, 60000, from), "control: reply open_player_page ok null", desktop.log());
  const view = { evaluate: (script) => desktop.evaluate("player", script), click: () => assert.fail("the desktop's window is never clicked") };
  // The window's page has loaded before the login is stored in it.
  await loads("player", "kovira://localhost/player/index.html");
  await view.evaluate(storeLoginScript());
  await showsTheStage(view);
  try {
    // The window's processes, started while the host's and the console's connections
    // were open, hold none of them.
    assert.deepEqual(desktop.othersHoldingServerSockets(), [], "no process but the program holds a socket of its server");
    await playsTheThree(view, 0);
  } finally {
    await closes("player");
  }
}

lane("in the desktop program's player window the MP3 with CD+G, the H.264/AAC MP4 and the zipped pair play one after another with no click", playsInTheDesktopsWindow);

// The connections of a closed window's page end when the server closes them, since no
// other process of WebKit holds them: the window opened again loads its songs on connections
// that answer.
lane("a player window closed and opened again plays its next three songs", playsInTheDesktopsWindow);

/** WebKitWebDriver on a display of its own; it starts MiniBrowser for a session. */
async function startDriver() {
  const port = await freePort();
  // Displays from 200 up: the C++ tests, which may run beside these, take theirs from 99.
  const child = spawn("xvfb-run", ["-a", "-n", "200", "-s", "-screen 0 1280x900x24", "WebKitWebDriver", `--port=${port}`], { stdio: ["ignore", "ignore", "pipe"], detached: true });
  const output = [];
  child.stderr.on("data", (d) => output.push(String(d)));
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      /* gone */
    }
  };
  for (const end = Date.now() + 60000; ; await sleep(100)) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) return { url: `http://127.0.0.1:${port}`, stop };
    } catch {
      /* not listening yet */
    }
    if (Date.now() > end || child.exitCode !== null) {
      stop();
      throw new Error(`WebKitWebDriver did not start: ${output.join("")}`);
    }
  }
}

/** Runs `fn(driver, view)` with a MiniBrowser of WebKit's default policy. */
async function inMiniBrowser(fn) {
  const driverProcess = await startDriver();
  let driver;
  try {
    driver = await new Builder()
      .usingServer(driverProcess.url)
      .withCapabilities({ browserName: "MiniBrowser", "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } })
      .build();
    const view = {
      evaluate: (script) => driver.executeScript(`return ${script}`),
      // A click in the middle of the screen, as the host gives it.
      click: () => driver.actions().move({ x: 400, y: 300 }).click().perform(),
    };
    await fn(driver, view);
  } finally {
    await driver?.quit().catch(() => {});
    driverProcess.stop();
  }
}

lane("in a WebKit browser with the default policy the same three play one after another after one click", () =>
  inMiniBrowser(async (driver, view) => {
    await driver.get(desktop.origin + "/player/");
    await driver.executeScript(`localStorage.setItem('zuqtoken', ${JSON.stringify(storedLogin)})`);
    await driver.navigate().refresh();
    await showsTheStage(view);
    await playsTheThree(view, 1);
  }));

// The link between the page and the server cut without a FIN while the song ends: a
// proxy of the test stops forwarding, and later resets what it held. The desktop's own
// server listens on every IPv4 address and on ::1, which leaves the proxy no loopback
// address at its port, so this runs against a kovira-server of its own, on 127.0.0.1.
// The page gives the quiet socket up, and once it is back the relay has the song's end,
// once. Its attempts during the cut are refused, or dropped (never answered): those it
// gives up.
for (const drop of [false, true]) {
  test(`in a WebKit browser a link cut without a FIN across a song's end${drop ? ", new connections dropped" : ""}: the relay gets one end and the next song starts`, { skip: missing || serverMissing() }, async () => {
    const linkCloud = await new StandInCloud().start();
    const ids = {};
    let server;
    let proxy;
    try {
      let host;
      let hostId;
      ({ server, host, userId: hostId } = await startHostedServer(linkCloud, media, [LONG + ".mp3", PAIR + ".mp3"], ids));
      let state = playerState({ sessionId: SESSION_ID, joinCode: "KV42", volume: 60, locationId: hostId, locationCode: "VENUE", playerId: hostId, options: playerOptions() });
      answerSnapshots(linkCloud, hostId, SESSION_ID, () => state);
      await host.connectCloud();
      host.close();
      const queueSong = (current) => {
        state = { ...state, currentSong: current, nextSong: null };
        linkCloud.send(fromCloud(hostId, "player", "UPDATE_PLAYLIST_SONGS", { currentSong: current, nextSong: null, upcomingSongs: null, lastSong: null }));
      };
      proxy = await new LinkProxy("127.0.0.2", server.host, server.port).start();
      await inMiniBrowser(async (driver, view) => {
        await driver.get(proxy.origin + "/player/");
        // Through the login form, whose click lets the page play sound.
        await driver.wait(async () => (await driver.findElements(By.css('input[name="username"]'))).length > 0, 30000, "the login form");
        await driver.findElement(By.css('input[name="username"]')).sendKeys("tv");
        await driver.findElement(By.css('input[name="password"]')).sendKeys(server.password);
        await driver.findElement(By.css('button[type="submit"]')).click();
        await showsTheStage(view);
        const song = entry(randomUUID(), ids[LONG + ".mp3"], "Long Song", "Zoë");
        const next = entry(randomUUID(), ids[PAIR + ".mp3"], "Café Noël", "Zoë");
        const ends = () => linkCloud.frames.filter((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "ON_SONG_END" && f.json.msg.payload === song.id);
        // The cloud's session moves on at the song's end.
        linkCloud.onFrame((f) => f.json?.msg?.type === "ON_SONG_END" && f.json.msg.payload === song.id && ends().length === 1 && queueSong(next));
        const own = (file) => ({ file, tag: "AUDIO", own: (src) => src.endsWith(`/media/${hostId}/${ids[file]}`) });
        // The login's click should be enough; a click the stage asks for is given once.
        const budget = { clicks: 1 };
        queueSong(song);
        await playing(view, own(LONG + ".mp3"), budget);
        proxy.cut("both", { drop });
        await view.evaluate("(document.querySelector('audio').currentTime = document.querySelector('audio').duration - 0.3, 1)");
        await until(() => proxy.triedAgain(), 40000, "a new socket of the page during the cut");
        assert.equal(ends().length, 0, "the end was lost with the link");
        const restored = linkCloud.frames.length;
        proxy.restore();
        await linkCloud.waitFrame((f) => f.json?.msg?.kind === "player" && f.json.msg.type === "REQUEST_SNAPSHOT", { from: restored, timeoutMs: 30000, what: "the snapshot request after the reconnect" });
        assert.equal(ends().length, 1, "one end of the song at the relay");
        await playing(view, own(PAIR + ".mp3"), budget);
        assert.equal(ends().length, 1, "still one end");
      });
    } finally {
      await proxy?.stop();
      const code = await server?.dispose();
      await linkCloud.stop();
      if (code !== undefined && code !== null) assert.equal(code, 0, "the server stops cleanly on SIGTERM");
    }
  });
}
