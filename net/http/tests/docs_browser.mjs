// Opens the docs page of the fixture in headless Chromium: the viewer renders the fixture's
// operations under the sign-in bar, nothing is fetched from another site, and sign-in failures
// are shown. Keeps a screenshot.
//   node docs_browser.mjs <fixture executable> <screenshot path>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { blockForeignRequests, launchHeadless } from '../../../tests/support/chromium.mjs';
import { startFixture } from './fixture_process.mjs';

const [executable, screenshot] = process.argv.slice(2);
const fixture = await startFixture(executable);
const profile = mkdtempSync(path.join(tmpdir(), 'vostrel-docs-'));
let context;
try {
  context = await launchHeadless(profile, { ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const base = `https://127.0.0.1:${fixture.port}`;
  const foreign = await blockForeignRequests(page, base);

  await page.goto(`${base}/api/docs`);
  assert.equal(await page.title(), 'Vostrel API');
  await page.locator('#vostrel-signin-bar input[placeholder="Username"]').waitFor({ state: 'visible' });
  await page.locator('#vostrel-signin-bar input[placeholder="Password"]').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#vostrel-signout').isVisible(), false);
  // The viewer lists the fixture's tags; opening one shows its operations.
  await page.getByText('Widgets', { exact: true }).first().click({ timeout: 60000 });
  await page.getByText('List widgets.').first().waitFor({ state: 'visible' });
  await page.getByText('Create a widget.').first().waitFor({ state: 'visible' });
  mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: false });

  // The fixture has no sign-in endpoint: the failure's body text is shown as an error.
  await page.fill('#vostrel-signin-bar input[placeholder="Username"]', 'someone');
  await page.fill('#vostrel-signin-bar input[placeholder="Password"]', 'secret');
  await page.click('#vostrel-signin-bar button:has-text("Sign in")');
  const status = page.locator('#vostrel-signin-status');
  await status.filter({ hasText: 'vostrel.resource.not_found' }).waitFor();
  assert.equal(await status.evaluate((el) => el.style.color), 'rgb(185, 28, 28)');

  // A stored session that cannot be refreshed is dropped and its failure shown.
  await page.evaluate(() =>
    localStorage.setItem('vostrel.session.jwt', JSON.stringify({ token: 'stale', expiresOn: '2999-01-01T00:00:00+00:00' }))
  );
  await page.reload();
  await status.filter({ hasText: 'vostrel.resource.not_found' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('vostrel.session.jwt')), null);

  assert.deepEqual(foreign, [], 'the page loads nothing from another site');
  console.log('docs page rendered');
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
  await fixture.stop();
}
