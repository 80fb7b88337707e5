// Debian's Chromium, headless, for the browser tests: a profile of the caller's, nothing fetched
// in the background. `options` adds to or replaces the launch options (viewport, ignoreHTTPSErrors).
import { chromium } from 'playwright-core';

// Navigation may wait 120 s: beside a whole parallel suite of sanitized servers, the docs page
// (one HTML document with the viewer inline) once reached its load event after more than 30 s.
// A wait for what a page does only once it has loaded needs the same limit.
export const LOAD_LIMIT_MS = 120000;

export async function launchHeadless(profile, options = {}) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    ...options,
  });
  context.setDefaultNavigationTimeout(LOAD_LIMIT_MS);
  return context;
}

// Aborts every request of `page` that leaves `origin` (data: and blob: URLs stay allowed) and
// returns the list the aborted URLs are added to, for a test to check that nothing went elsewhere.
export async function blockForeignRequests(page, origin) {
  const foreign = [];
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin && url.protocol !== 'data:' && url.protocol !== 'blob:') {
      foreign.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  return foreign;
}
