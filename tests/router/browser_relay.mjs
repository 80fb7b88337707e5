// Headless Chromium reaches a WebTransport backend through `vostrel-server router`, the way a web
// UI served from another origin does: it fetches the client configuration document from the
// redirect port (CORS), pins the edge's certificate with it, and talks to the backend through
// the edge's relay.
// Usage: node browser_relay.mjs <vostrel-server> <webtransport_echo_server> [screenshot.png]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchHeadless } from '../support/chromium.mjs';
import { blankPage, wiredTab } from '../support/edge.mjs';
import { freePort, waitForLine } from '../support/processes.mjs';

const [serverBinary, echoBinary, shot] = process.argv.slice(2);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-router-browser-'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-router-chromium-'));
fs.copyFileSync(new URL('./router.toml', import.meta.url), path.join(dir, 'vostrel.toml'));

const echo = spawn(echoBinary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
let router;
let context;
let page;
try {
  const backend = JSON.parse(await waitForLine(echo, /^\{/, 'backend'));
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const upstream = `127.0.0.1:${backend.port}`;
  router = spawn(serverBinary, ['router', '--api-host', '127.0.0.1:1', '--subscribe-host', upstream,
    '--voice-host', upstream, '--video-host', upstream, '--http-bind', `127.0.0.1:${httpPort}`,
    '--https-bind', `127.0.0.1:${httpsPort}`], { cwd: dir, env: { ...process.env, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'inherit'] });
  await waitForLine(router, /WebTransport listener started/, 'router');

  // The web UI's own origin, which is neither of the edge's.
  page = await blankPage('relay test');
  context = await launchHeadless(userDataDir);
  const tab = await wiredTab(context, page.url);
  const result = await tab.evaluate(async ({ httpPort, httpsPort }) => {
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const out = {};
    try {
      const hashes = await wire.pinnedHashes(httpPort);
      out.hashes = hashes.length;
      const session = new WebTransport(
        `https://127.0.0.1:${httpsPort}/streaming/v1/voice/communities/a/channels/b`,
        { serverCertificateHashes: hashes });
      await session.ready;
      const bidi = await session.createBidirectionalStream();
      const writer = bidi.writable.getWriter();
      await writer.write(enc.encode('hello through the edge'));
      await writer.close();
      const reader = bidi.readable.getReader();
      out.stream = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        out.stream += dec.decode(value, { stream: true });
      }
      const dw = session.datagrams.writable.getWriter();
      const dr = session.datagrams.readable.getReader();
      const pending = dr.read();
      for (let i = 0; i < 50 && out.datagram === undefined; i++) {
        await dw.write(enc.encode('datagram through the edge'));
        const got = await Promise.race([pending, sleep(100).then(() => null)]);
        if (got) out.datagram = dec.decode(got.value);
      }
      session.close({ closeCode: 0, reason: 'done' });
    } catch (e) {
      out.error = String(e);
    }
    document.getElementById('out').textContent = JSON.stringify(out, null, 2);
    return out;
  }, { httpPort, httpsPort });
  console.log(JSON.stringify(result));
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await tab.screenshot({ path: shot });
  }
  assert.equal(result.error, undefined);
  assert.equal(result.hashes, 1);
  assert.equal(result.stream, 'hello through the edge');
  assert.equal(result.datagram, 'datagram through the edge');
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  if (page) page.close();
  if (router) router.kill('SIGTERM');
  echo.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
