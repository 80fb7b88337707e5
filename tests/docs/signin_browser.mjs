// The docs page of a real `vostrel-server api` in headless Chromium: signing in through the bar
// as the seeded admin gives the viewer the bearer access token (its own test request carries it
// and is answered), a reload refreshes the stored session, and signing out revokes the refresh
// token and takes the token from the viewer again. Keeps a screenshot of the signed-in page.
//   e2e_api_launcher node signin_browser.mjs <screenshot path>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { LOAD_LIMIT_MS, blockForeignRequests, launchHeadless } from '../support/chromium.mjs';

const STORAGE_KEY = 'vostrel.session.jwt';
const ERROR_COLOUR = 'rgb(185, 28, 28)';
const base = process.env.VOSTREL_E2E_API_URL;
assert.ok(base, 'VOSTREL_E2E_API_URL is set (run through e2e_api_launcher)');
const [screenshot] = process.argv.slice(2);

const profile = mkdtempSync(path.join(tmpdir(), 'vostrel-docs-signin-'));
let context;
try {
  context = await launchHeadless(profile, { ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const foreign = await blockForeignRequests(page, base);

  const bar = page.locator('#vostrel-signin-bar');
  const username = bar.locator('input[placeholder="Username"]');
  const password = bar.locator('input[placeholder="Password"]');
  const signIn = bar.locator('button', { hasText: 'Sign in' });
  const signOut = page.locator('#vostrel-signout');
  const status = page.locator('#vostrel-signin-status');
  const storedSession = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEY);
  const answerOf = (pathname, timeout = 30000) =>
    page.waitForResponse((r) => new URL(r.url()).pathname === pathname && r.request().method() === 'POST',
      { timeout });

  // The value the viewer's authentication panel holds for TokenBasedAuth.
  const viewerHolds = (value, timeout = 30000) =>
    page.waitForFunction(
      (v) => [...document.querySelectorAll('#app input')].some((input) => input.value === v),
      value,
      { timeout }
    );
  const viewerHoldsNoBearer = () =>
    page.waitForFunction(() => ![...document.querySelectorAll('#app input')].some((input) => input.value.startsWith('Bearer ')),
      null, { timeout: 30000 });

  // The viewer's own test request of GET /api/v1/users/me: the request it sent and the answer.
  async function viewerRequestsMe(shot) {
    const testRequest = page.locator('button', { hasText: 'Test Request(get /api/v1/users/me)' }).first();
    if (!(await testRequest.isVisible())) {
      await page.getByText('Users', { exact: true }).first().click({ timeout: 60000 });
      await page.getByText('Get the current authenticated user.').first().click();
    }
    await testRequest.click({ timeout: 60000 });
    await page.locator('button', { hasText: 'Send Request' }).first().waitFor({ state: 'visible' });
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/users/me');
    await page.keyboard.press('Control+Enter');
    const response = await answered;
    const result = {
      authorization: response.request().headers().authorization ?? '',
      status: response.status(),
      body: await response.text()
    };
    if (shot) {
      await page.getByText(`"username": "admin"`).first().waitFor({ state: 'visible' });
      mkdirSync(path.dirname(shot), { recursive: true });
      await page.screenshot({ path: shot, fullPage: false });
    }
    await page.keyboard.press('Escape');
    await page.locator('button', { hasText: 'Send Request' }).first().waitFor({ state: 'hidden' });
    return result;
  }

  await page.goto(`${base}/api/docs`);
  assert.equal(await page.title(), 'Vostrel API');
  await username.waitFor({ state: 'visible' });
  assert.equal(await signOut.isVisible(), false);
  assert.equal(await storedSession(), null);

  // A wrong password: the login's refusal is shown as an error and nothing is stored.
  await username.fill('admin');
  await password.fill('not-the-password');
  const refused = answerOf('/auth/login');
  await signIn.click();
  assert.equal((await refused).status(), 401);
  await status.filter({ hasText: 'Invalid username or password.' }).waitFor();
  assert.equal(await status.evaluate((el) => el.style.color), ERROR_COLOUR);
  assert.equal(await storedSession(), null);
  assert.equal(await signOut.isVisible(), false);

  // The seeded admin signs in (Enter in the password field): login, then refresh for the token.
  await password.fill('vostrel');
  const login = answerOf('/auth/login');
  const refresh = answerOf('/auth/refresh');
  await password.press('Enter');
  const jwt = await (await login).json();
  assert.equal((await login).status(), 200);
  assert.equal(jwt.user.username, 'admin');
  assert.equal((await refresh).status(), 200);
  assert.deepEqual((await refresh).request().postDataJSON(), { token: jwt.token });
  const bearer = await (await refresh).json();
  await signOut.waitFor({ state: 'visible' });
  assert.equal(await username.isVisible(), false);
  assert.equal(await status.textContent(), '');
  assert.deepEqual(await storedSession(), {
    token: bearer.refreshToken,
    expiresOn: bearer.refreshExpiresOn,
    user: { username: 'admin', homeServer: bearer.user.homeServer }
  });
  await viewerHolds(`Bearer ${bearer.token}`);

  const signedIn = await viewerRequestsMe(screenshot);
  assert.equal(signedIn.authorization, `Bearer ${bearer.token}`);
  assert.equal(signedIn.status, 200, signedIn.body);
  assert.equal(JSON.parse(signedIn.body).username, 'admin');

  // A reload refreshes the stored session: the rotated refresh token is stored, the new access
  // token reaches the viewer, and the spent refresh token no longer works. The page refreshes,
  // shows itself signed in and mounts its viewer only after its load event, which a loaded
  // machine reached after more than 30 s: these waits have the reload's own limit.
  const again = answerOf('/auth/refresh', LOAD_LIMIT_MS);
  await page.reload();
  assert.equal((await again).status(), 200);
  assert.deepEqual((await again).request().postDataJSON(), { token: bearer.refreshToken });
  const rotated = await (await again).json();
  await signOut.waitFor({ state: 'visible', timeout: LOAD_LIMIT_MS });
  assert.equal((await storedSession()).token, rotated.refreshToken);
  await viewerHolds(`Bearer ${rotated.token}`, LOAD_LIMIT_MS);
  const spent = await page.request.post(`${base}/auth/refresh`, { data: { token: bearer.refreshToken } });
  assert.equal(spent.status(), 401);

  // Sign out: the refresh token is revoked, the session and the viewer's token are gone.
  const logout = page.waitForRequest((r) => new URL(r.url()).pathname === '/auth/logout');
  await signOut.click();
  assert.deepEqual((await logout).postDataJSON(), { token: rotated.refreshToken });
  await username.waitFor({ state: 'visible' });
  assert.equal(await signOut.isVisible(), false);
  assert.equal(await username.inputValue(), '');
  assert.equal(await password.inputValue(), '');
  assert.equal(await status.textContent(), '');
  assert.equal(await storedSession(), null);
  await viewerHoldsNoBearer();
  const leftovers = await page.evaluate((token) => Object.keys(localStorage).filter((k) => localStorage.getItem(k).includes(token)), rotated.token);
  assert.deepEqual(leftovers, [], 'no stored item keeps the access token');

  const signedOut = await viewerRequestsMe();
  assert.equal(signedOut.authorization, '');
  assert.equal(signedOut.status, 401, signedOut.body);
  const revoked = await page.request.post(`${base}/auth/refresh`, { data: { token: rotated.refreshToken } });
  assert.equal(revoked.status(), 401);

  assert.deepEqual(foreign, [], 'the page loads nothing from another site');
  console.log('signed in, used the token in the viewer, signed out');
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
