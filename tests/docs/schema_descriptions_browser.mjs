// The docs page of a real `vostrel-server api` in headless Chromium shows the schemas' own texts:
// a schema's description in the viewer's list of models, and a property's description both there
// and with the operation whose request body has that property.
//   e2e_api_launcher node schema_descriptions_browser.mjs <screenshot path>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { blockForeignRequests, launchHeadless } from '../support/chromium.mjs';

const base = process.env.VOSTREL_E2E_API_URL;
assert.ok(base, 'VOSTREL_E2E_API_URL is set (run through e2e_api_launcher)');
const [screenshot] = process.argv.slice(2);

// The viewer renders the descriptions as Markdown: code spans lose their backticks.
const SESSIONS = 'Live voice, video, and screenshare snapshots for a channel.';
const PUBLIC_IN_CHANNEL = 'When true, all community members can list/view the channel (channel:view) without per-channel grants.';
const PUBLIC_IN_REQUEST = 'When true, the channel is visible to every community member via channel:view without role grants.';
const NEXT_CURSOR = 'Opaque cursor for the next page (older messages). Absent when there is no further page.';

const profile = mkdtempSync(path.join(tmpdir(), 'vostrel-docs-schemas-'));
let context;
try {
  context = await launchHeadless(profile, { ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const foreign = await blockForeignRequests(page, base);
  await page.goto(`${base}/api/docs`);
  assert.equal(await page.title(), 'Vostrel API');

  // Whether the page shows `text` in some element of its own (whitespace folded).
  const shows = (text) =>
    page.waitForFunction(
      (wanted) => [...document.querySelectorAll('#app *')].some(
        (el) => el.checkVisibility?.() !== false && el.innerText?.replace(/\s+/g, ' ').trim() === wanted),
      text,
      { timeout: 60000 }
    );

  // The operation that creates a channel: its request body lists `public` with its description.
  await page.getByText('Channels', { exact: true }).first().click({ timeout: 60000 });
  await page.getByText('Create a channel in a community.').first().click();
  await shows(PUBLIC_IN_REQUEST);

  // The models: a schema's description, and its properties' descriptions once it is opened.
  const models = page.getByText('Models', { exact: true }).first();
  await models.click({ timeout: 60000 });
  await page.getByText('ChannelSessions', { exact: true }).first().click({ timeout: 60000 });
  await shows(SESSIONS);
  await page.getByText('Channel', { exact: true }).first().click({ timeout: 60000 });
  await shows(PUBLIC_IN_CHANNEL);
  await page.getByText('ChatMessageListResponse', { exact: true }).first().click({ timeout: 60000 });
  await shows(NEXT_CURSOR);
  mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: false });

  assert.deepEqual(foreign, [], 'the page loads nothing from another site');
  console.log('schema and property descriptions shown');
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
