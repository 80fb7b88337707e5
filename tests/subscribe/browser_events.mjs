// Headless Chromium receives a domain event through the edge: either `vostrel-server router` in
// front of `vostrel-server api` and `vostrel-server subscribe`, or `vostrel-server standalone`
// alone (its in-process API service on the launcher's database). The page pins the edge's
// certificate with the client configuration document, opens /streaming/v1/events, authenticates
// with a bearer token from /auth/login in a protobuf frame built in the page, subscribes to the
// user's profile updates, and receives the event of a profile update that the test makes over REST.
// Standalone also checks the redirect port and the refusal of an unknown WebTransport path.
// Run under e2e_api_launcher:
//   node browser_events.mjs <vostrel-server> <router.toml | standalone> [screenshot.png]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launchHeadless } from '../support/chromium.mjs';
import { blankPage, edgeRequest, signIn, wiredTab } from '../support/edge.mjs';
import { freePort, waitForLine } from '../support/processes.mjs';

const [serverBinary, routerConfig, shot] = process.argv.slice(2);
const standalone = routerConfig === 'standalone';
const apiUrl = new URL(process.env.VOSTREL_E2E_API_URL);
const apiPid = process.env.VOSTREL_E2E_API_PID;

const seen = [];
// Keeps every line of the child's output for `logged`.
function record(child) {
  readline.createInterface({ input: child.stdout }).on('line', (line) => seen.push(line));
}

// Waits up to 10 s for a line of the server's output that matches.
async function logged(pattern) {
  for (let i = 0; i < 200; i++) {
    if (seen.some((line) => pattern.test(line))) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

function plainGet(port, pathname) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: pathname }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location }));
    }).on('error', reject);
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-subscribe-browser-'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-subscribe-chromium-'));
// The subscribe process shares the API process's configuration (database, keys), with a queue of
// its own; so do the voice and video services a standalone process runs beside it, whose queues
// would otherwise be named after the host and shared with every other such process.
const apiConfig = fs.readFileSync(`/proc/${apiPid}/cwd/vostrel.toml`, 'utf8');
const ownConfig = `${apiConfig}\n${['subscribe', 'voice', 'video']
  .map((mode) => `[${mode}]\ninstance_id = "browser-${mode}-${process.pid}-${Date.now()}"\n`).join('')}`;
fs.mkdirSync(path.join(dir, 'subscribe'));
fs.writeFileSync(path.join(dir, 'subscribe', 'vostrel.toml'), ownConfig);
fs.mkdirSync(path.join(dir, 'router'));
if (!standalone) fs.copyFileSync(routerConfig, path.join(dir, 'router', 'vostrel.toml'));

let subscribe;
let router;
let context;
let page;
try {
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const env = { ...process.env, NO_COLOR: '1' };
  if (standalone) {
    router = spawn(serverBinary, ['standalone', '--http-bind', `127.0.0.1:${httpPort}`,
      '--https-bind', `127.0.0.1:${httpsPort}`],
    { cwd: path.join(dir, 'subscribe'), env, stdio: ['ignore', 'pipe', 'inherit'] });
    record(router);
    await waitForLine(router, /WebTransport listener started \(server dispatch\)/, 'standalone');
    // The redirect port sends a browser on its own port to the HTTPS port.
    const redirect = await plainGet(httpPort, '/x?y=1');
    assert.equal(redirect.status, 308);
    assert.equal(redirect.location, `https://127.0.0.1:${httpsPort}/x?y=1`);
  } else {
    const subscribePort = await freePort();
    subscribe = spawn(serverBinary, ['subscribe', '--bind', `127.0.0.1:${subscribePort}`],
      { cwd: path.join(dir, 'subscribe'), env, stdio: ['ignore', 'pipe', 'inherit'] });
    await waitForLine(subscribe, /subscribe WebTransport server listening/, 'subscribe');
    router = spawn(serverBinary, ['router', '--api-host', `127.0.0.1:${apiUrl.port}`,
      '--subscribe-host', `127.0.0.1:${subscribePort}`, '--voice-host', '127.0.0.1:1', '--video-host', '127.0.0.1:1',
      '--http-bind', `127.0.0.1:${httpPort}`, '--https-bind', `127.0.0.1:${httpsPort}`],
    { cwd: path.join(dir, 'router'), env, stdio: ['ignore', 'pipe', 'inherit'] });
    await waitForLine(router, /WebTransport listener started/, 'router');
  }

  const token = await signIn(httpsPort, 'admin');
  const userRef = `admin@${process.env.VOSTREL_E2E_DOMAIN}`;
  const description = `seen in the browser ${Date.now()}`;

  page = await blankPage('events test');
  context = await launchHeadless(userDataDir);
  const tab = await wiredTab(context, page.url);
  // The page signals when it is subscribed; the REST change follows, then the page reads on.
  let subscribed;
  const ready = new Promise((resolve) => { subscribed = resolve; });
  await tab.exposeFunction('subscribed', () => subscribed());
  const outcome = tab.evaluate(async ({ httpPort, httpsPort, token, userRef, standalone }) => {
    const out = { messages: [] };
    try {
      const serverCertificateHashes = await wire.pinnedHashes(httpPort);
      if (standalone) {
        // A path no service serves is left unanswered: the session never becomes ready.
        const unknown = new WebTransport(`https://127.0.0.1:${httpsPort}/streaming/v1/nothing`, { serverCertificateHashes });
        out.unknownPath = await Promise.race([unknown.ready.then(() => 'ready', () => 'refused'),
          new Promise((r) => setTimeout(() => r('pending'), 3000))]);
        try { unknown.close(); } catch { /* already gone */ }
      }
      const session = new WebTransport(`https://127.0.0.1:${httpsPort}/streaming/v1/events`, { serverCertificateHashes });
      await session.ready;
      const { send, next } = wire.streamPeer(await session.createBidirectionalStream());
      await send(wire.bearer(token));
      const success = await next();
      out.messages.push(success.tag);
      out.connectionId = wire.str(wire.fields(success.payload)[2]);
      // SubscribeEventsRequest{[{UserProfileUpdated, {user_ref}}]} is field 3.
      const subscription = [...wire.field(1, wire.text('UserProfileUpdated')),
        ...wire.field(2, wire.field(4, wire.text(userRef)))];
      await send(wire.field(3, wire.field(1, subscription)));
      const answer = await next();
      out.messages.push(answer.tag);
      window.subscribed();
      const event = await next();
      out.messages.push(event.tag);
      out.event = [...event.payload].map((b) => String.fromCharCode(b)).join('');
      session.close({ closeCode: 0, reason: 'done' });
    } catch (e) {
      out.error = String(e);
    }
    document.getElementById('out').textContent = JSON.stringify(out, null, 2);
    return out;
  }, { httpPort, httpsPort, token, userRef, standalone });
  await Promise.race([ready, outcome]);
  const change = await edgeRequest(httpsPort, 'PUT', '/api/v1/users/me/profile', { description }, token);
  assert.equal(change.status, 200, change.body);
  const result = await outcome;
  console.log(JSON.stringify(result));
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await tab.screenshot({ path: shot });
  }
  assert.equal(result.error, undefined);
  // SubscribeSuccess (2), SubscribeEventsSuccess (6), UserProfileUpdated (31).
  assert.deepEqual(result.messages, [2, 6, 31]);
  assert.equal(result.connectionId.length, 36);
  assert.ok(result.event.includes(description), result.event);
  if (standalone) {
    assert.notEqual(result.unknownPath, 'ready');
    assert.ok(await logged(/WARN.*vostrel_server::wt_dispatch.*WebTransport connection failed.*unknown WebTransport request path: \/streaming\/v1\/nothing/i),
      'no WARN for the unknown path');
  }
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  if (page) page.close();
  if (router) router.kill('SIGTERM');
  if (subscribe) subscribe.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
