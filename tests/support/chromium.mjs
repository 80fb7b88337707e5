// Debian's Chromium, headless, for the browser tests: a profile of the caller's, nothing fetched
// in the background. `options` adds to or replaces the launch options (viewport, ignoreHTTPSErrors).
import { chromium } from 'playwright-core';

export function launchHeadless(profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    ...options,
  });
}
