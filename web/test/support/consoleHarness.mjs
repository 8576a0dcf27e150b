// Opening the host console against a fake server, with a clean browser storage.
export async function openConsole(page, server, { login = true, query = "" } = {}) {
  // Storage is cleared from a page of the same origin that runs no script.
  await page.goto(server.origin + "/getinfo/5");
  await page.evaluate(() => localStorage.clear());
  const from = server.frames.length;
  server.markSeen();
  await page.goto(server.origin + "/" + query);
  if (!login) return from;
  await page.locator('input[name="username"]').fill("host");
  await page.locator('input[name="password"]').fill(server.password);
  await page.locator('button[type="submit"]').click();
  await page.locator("nav.nav").waitFor();
  return from;
}

/** Selects a navigation item by its label. */
export async function nav(page, label) {
  await page.locator(`nav.nav button[aria-label="${label}"]`).click();
}
