// Measurements that the console benches make in the page.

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
