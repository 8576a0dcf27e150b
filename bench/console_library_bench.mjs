// The host console's library with 100,000 songs in headless Chromium: the time from
// choosing Library to the first rows shown, and from typing into the filter to the
// filtered view, the list being in the page. Prints the median of several runs and
// its ratio to the target (below 1 meets it), and the first visit's time, which also
// carries the list from the server, for information.
//
//   node bench/console_library_bench.mjs [--songs N] [--runs N]
//
// Chromium is driven over its DevTools pipe by script evaluation alone (cdp_page.mjs), so
// that no network watching copies the list's WebSocket message to the driver.
//
// Needs web/node_modules and a built web/dist (scripts/build-web.sh).
import { FakeServer } from "../web/test/support/fakeServer.mjs";
import { manySongs, scriptConsole } from "../web/test/support/consoleFixtures.mjs";
import { launchCdp } from "./cdp_page.mjs";
import { openConsole, typeInFilter } from "./console_measure.mjs";

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const SONGS = arg("--songs", 100000);
const RUNS = arg("--runs", 5);
const TARGET_FIRST_ROWS_MS = 500;
const TARGET_FILTER_MS = 100;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = scriptConsole(await new FakeServer().start());
server.songs = manySongs(SONGS);
const browser = await launchCdp();
const page = browser;
const firstRows = [];
const cold = [];

/** Milliseconds from choosing Library to the first grid row in the page. */
function openLibrary(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const t0 = performance.now();
        const obs = new MutationObserver(() => {
          if (document.querySelector(".grid-row")) {
            obs.disconnect();
            resolve(performance.now() - t0);
          }
        });
        obs.observe(document.body, { subtree: true, childList: true });
        document.querySelector('nav.nav button[aria-label="Library"]').click();
      }),
  );
}
const filtered = [];
try {
  for (let run = 0; run < RUNS; run++) {
    await openConsole(page, server);
    // First visit: the list travels from the server (a cold start, reported for information).
    cold.push(await openLibrary(page));
    await page.waitForElement(".library-tools .count", `${SONGS} songs`);
    // Then the host goes elsewhere and comes back: the list is in the page.
    await page.click('nav.nav button[aria-label="Home"]');
    await new Promise((r) => setTimeout(r, 1500));
    firstRows.push(await openLibrary(page));
    await page.waitForElement(".library-tools .count", `${SONGS} songs`);
    for (const query of ["title 99999", "artist 042", "title 5"]) {
      filtered.push(await typeInFilter(page, query));
      await page.fill("input.filter", "");
    }
  }
} finally {
  await browser.close();
  await server.stop();
}

const report = (what, xs, target) => {
  const m = median(xs);
  console.log(`${what}: runs ${xs.map((x) => x.toFixed(0)).join(" ")}`);
  console.log(`${what}: median ${m.toFixed(1)} ms over ${xs.length} runs (target ${target} ms), ratio ${(m / target).toFixed(2)}`);
};
console.log(`library of ${SONGS} songs`);
report("open Library to first rows", firstRows, TARGET_FIRST_ROWS_MS);
console.log(`first visit, with the list's transfer from the server: runs ${cold.map((x) => x.toFixed(0)).join(" ")}`);
report("typing to filtered view", filtered, TARGET_FILTER_MS);
