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
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launchHeadless } from '../support/chromium.mjs';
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

// One JSON request over HTTPS to the edge, whose certificate is self-signed.
function edgeRequest(port, method, pathname, body, token) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = https.request({
      host: '127.0.0.1', port, method, path: pathname, rejectUnauthorized: false,
      headers: { ...(data ? { 'content-type': 'application/json' } : {}),
        ...(token ? { authorization: `Bearer ${token}` } : {}) },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-subscribe-browser-'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-subscribe-chromium-'));
// The subscribe process shares the API process's configuration (database, keys), with a queue of
// its own.
const apiConfig = fs.readFileSync(`/proc/${apiPid}/cwd/vostrel.toml`, 'utf8');
const ownConfig = `${apiConfig}\n[subscribe]\ninstance_id = "browser-${process.pid}-${Date.now()}"\n`;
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

  // Login answers a refresh token; its exchange gives the bearer access token.
  const login = await edgeRequest(httpsPort, 'POST', '/auth/login', { username: 'admin', password: 'vostrel' });
  assert.equal(login.status, 200, login.body);
  const refreshed = await edgeRequest(httpsPort, 'POST', '/auth/refresh', { token: JSON.parse(login.body).token });
  assert.equal(refreshed.status, 200, refreshed.body);
  const token = JSON.parse(refreshed.body).token;
  const userRef = 'admin@e2e.example';
  const description = `seen in the browser ${Date.now()}`;

  page = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>events test</title><body><pre id="out">waiting</pre></body>');
  });
  await new Promise((resolve) => page.listen(0, '127.0.0.1', resolve));
  context = await launchHeadless(userDataDir);
  const tab = await context.newPage();
  await tab.goto(`http://localhost:${page.address().port}/`);
  // The page signals when it is subscribed; the REST change follows, then the page reads on.
  let subscribed;
  const ready = new Promise((resolve) => { subscribed = resolve; });
  await tab.exposeFunction('subscribed', () => subscribed());
  const outcome = tab.evaluate(async ({ httpPort, httpsPort, token, userRef, standalone }) => {
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    // Protobuf, by hand: varints, length-delimited fields.
    const varint = (n) => { const out = []; while (n > 0x7f) { out.push((n & 0x7f) | 0x80); n >>>= 7; } out.push(n); return out; };
    const field = (num, bytes) => [...varint((num << 3) | 2), ...varint(bytes.length), ...bytes];
    const text = (s) => [...enc.encode(s)];
    const frame = (body) => new Uint8Array([...varint(body.length), ...body]);
    const readVarint = (buf, pos) => { let v = 0; let shift = 0; for (;;) { const b = buf[pos++]; v += (b & 0x7f) * 2 ** shift; shift += 7; if (!(b & 0x80)) return [v, pos]; } };
    // The top-level fields of a message: number -> bytes of length-delimited members, or varints.
    const fields = (buf) => {
      const out = {};
      for (let pos = 0; pos < buf.length;) {
        let key; [key, pos] = readVarint(buf, pos);
        if ((key & 7) === 2) { let len; [len, pos] = readVarint(buf, pos); out[key >>> 3] = buf.slice(pos, pos + len); pos += len; }
        else { let v; [v, pos] = readVarint(buf, pos); out[key >>> 3] = v; }
      }
      return out;
    };
    const out = { messages: [] };
    try {
      const config = await (await fetch(`http://127.0.0.1:${httpPort}/client-config.json`)).json();
      const serverCertificateHashes = config.webTransport.serverCertificateHashes.map(({ algorithm, value }) => ({
        algorithm, value: Uint8Array.from(atob(value), (c) => c.charCodeAt(0)),
      }));
      if (standalone) {
        // A path no service serves is left unanswered: the session never becomes ready.
        const unknown = new WebTransport(`https://127.0.0.1:${httpsPort}/streaming/v1/nothing`, { serverCertificateHashes });
        out.unknownPath = await Promise.race([unknown.ready.then(() => 'ready', () => 'refused'),
          new Promise((r) => setTimeout(() => r('pending'), 3000))]);
        try { unknown.close(); } catch { /* already gone */ }
      }
      const session = new WebTransport(`https://127.0.0.1:${httpsPort}/streaming/v1/events`, { serverCertificateHashes });
      await session.ready;
      const bidi = await session.createBidirectionalStream();
      const writer = bidi.writable.getWriter();
      const reader = bidi.readable.getReader();
      let pending = new Uint8Array(0);
      const next = async () => {
        for (;;) {
          if (pending.length > 0) {
            const [len, start] = readVarint(pending, 0);
            if (pending.length >= start + len) {
              const body = pending.slice(start, start + len);
              pending = pending.slice(start + len);
              const env = fields(body);
              const tag = Number(Object.keys(env)[0]);
              if (tag === 1) { // Ping: answer with Pong{msg_id}
                const ping = fields(env[1]);
                await writer.write(frame(field(1, [8, ...varint(ping[1] ?? 0)])));  // Pong{msg_id}
                continue;
              }
              return { tag, payload: env[tag] };
            }
          }
          const { value, done } = await reader.read();
          if (done) throw new Error('stream ended');
          const joined = new Uint8Array(pending.length + value.length);
          joined.set(pending); joined.set(value, pending.length);
          pending = joined;
        }
      };
      // AuthenticateRequest{bearer{token}} is field 2 of the client envelope.
      await writer.write(frame(field(2, field(1, field(1, text(token))))));
      const success = await next();
      out.messages.push(success.tag);
      out.connectionId = dec.decode(fields(success.payload)[2]);
      // SubscribeEventsRequest{[{UserProfileUpdated, {user_ref}}]} is field 3.
      const subscription = [...field(1, text('UserProfileUpdated')), ...field(2, field(4, text(userRef)))];
      await writer.write(frame(field(3, field(1, subscription))));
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
