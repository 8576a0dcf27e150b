// Measurements that the console benches make in the page, driven by cdp_page.mjs.

/** Opens a fresh console (storage cleared) and signs in. */
export async function openConsole(page, server) {
  // Storage is cleared from a page of the same origin that runs no script.
  await page.goto(server.origin + "/getinfo/5");
  await page.evaluate(() => localStorage.clear());
  await page.goto(server.origin + "/");
  await page.waitFor(() => !!document.querySelector('input[name="username"], .onboarding'));
  if (await page.count(".onboarding")) await page.click(".onboarding");
  await page.fill('input[name="username"]', "host");
  await page.fill('input[name="password"]', server.password);
  await page.click('button[type="submit"]');
  await page.waitForElement("nav.nav");
}

/** Types `query` into the library's filter; resolves with the milliseconds until the
 * shown count changes. */
export async function typeInFilter(page, query) {
  return page.evaluate(
    (q) =>
      new Promise((resolve) => {
        const count = document.querySelector(".library-tools .count");
        const before = count.textContent;
        const input = document.querySelector("input.filter");
        const t0 = performance.now();
        const obs = new MutationObserver(() => {
          if (count.textContent !== before) {
            obs.disconnect();
            resolve(performance.now() - t0);
          }
        });
        obs.observe(count, { subtree: true, childList: true, characterData: true });
        input.value = q;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }),
    query,
  );
}
