// Opening the host console with a clean browser storage.
//
// Hook for the end-to-end tests against the real kovira-server: these helpers need of
// `server` only `origin` (the server's http origin, e.g. "http://127.0.0.1:PORT") and
// `password` (its local passcode); the fake server's frame log (`frames`, `markSeen`) is
// used when present. A real-server test starts the server on a free port with a fresh
// data folder, passes { origin, password } here, and reads outcomes from the page (the
// screens' DOM) instead of from a frame log.
export async function openConsole(page, server, { login = true, query = "" } = {}) {
  // Storage is cleared from a page of the same origin that runs no script.
  await page.goto(server.origin + "/getinfo/5");
  await page.evaluate(() => localStorage.clear());
  const from = server.frames?.length ?? 0;
  server.markSeen?.();
  await page.goto(server.origin + "/" + query);
  if (!login) return from;
  // A server that asks for the first-run welcome shows it before the login form.
  const form = page.locator('input[name="username"]');
  const welcome = page.getByText("Click to continue");
  await form.or(welcome).waitFor();
  if (await welcome.count()) await welcome.click();
  await form.fill("host");
  await page.locator('input[name="password"]').fill(server.password);
  await page.locator('button[type="submit"]').click();
  await page.locator("nav.nav").waitFor();
  return from;
}

/** Selects a navigation item by its label. */
export async function nav(page, label) {
  await page.locator(`nav.nav button[aria-label="${label}"]`).click();
}
