// Headless Chromium as an independent WebTransport client of the echo test server.
// Usage: node chromium_test.mjs <echo-server-binary>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launchHeadless } from '../../../tests/support/chromium.mjs';

const binary = process.argv[2];

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exitCode = 1;
}

const server = spawn(binary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
const first = await new Promise((resolve, reject) => {
  const lines = readline.createInterface({ input: server.stdout });
  lines.once('line', resolve);
  server.once('exit', (code) => reject(new Error(`echo server exited with ${code}`)));
});
const info = JSON.parse(first);

const page = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>webtransport test</title>');
});
await new Promise((resolve) => page.listen(0, '127.0.0.1', resolve));

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wt-chromium-'));
let context;
try {
  context = await launchHeadless(userDataDir);
  const tab = await context.newPage();
  await tab.goto(`http://localhost:${page.address().port}/`);
  const result = await tab.evaluate(async ({ port, digest }) => {
    const hash = new Uint8Array(digest.match(/../g).map((h) => parseInt(h, 16)));
    const options = { serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }] };
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const out = {};
    async function readAll(readable) {
      const reader = readable.getReader();
      let text = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return text;
        text += dec.decode(value, { stream: true });
      }
    }
    try {
      const echo = new WebTransport(`https://127.0.0.1:${port}/echo`, options);
      await echo.ready;
      const bidi = await echo.createBidirectionalStream();
      const writer = bidi.writable.getWriter();
      await writer.write(enc.encode('hello over a stream'));
      await writer.close();
      out.stream = await readAll(bidi.readable);

      const uni = await echo.createUnidirectionalStream();
      const uw = uni.getWriter();
      await uw.write(enc.encode('hello over a one-way stream'));
      await uw.close();
      const incoming = await echo.incomingUnidirectionalStreams.getReader().read();
      out.uni = await readAll(incoming.value);

      const dw = echo.datagrams.writable.getWriter();
      const dr = echo.datagrams.readable.getReader();
      const pending = dr.read();
      for (let i = 0; i < 50 && out.datagram === undefined; i++) {
        await dw.write(enc.encode('hello datagram'));
        const got = await Promise.race([pending, sleep(100).then(() => null)]);
        if (got) out.datagram = dec.decode(got.value);
      }
      echo.close({ closeCode: 0, reason: 'done' });

      // Every one of several server closes reaches the page with its code and reason.
      out.closes = [];
      for (let i = 0; i < 10; i++) {
        const closing = new WebTransport(`https://127.0.0.1:${port}/close`, options);
        await closing.ready;
        // The server closes as soon as it sees this stream, which may abort the write: only the
        // session's close matters here.
        closing.createBidirectionalStream().then((s) => s.writable.getWriter().write(enc.encode('please close'))).catch(() => {});
        const closed = await closing.closed.catch((e) => ({ error: String(e) }));
        out.closes.push(closed.error ?? `${closed.closeCode} ${closed.reason}`);
      }
    } catch (e) {
      out.error = String(e);
    }
    return out;
  }, info);
  console.log(JSON.stringify(result));
  if (result.error) fail(result.error);
  if (result.stream !== 'hello over a stream') fail(`bidirectional echo: ${result.stream}`);
  if (result.uni !== 'hello over a one-way stream') fail(`unidirectional echo: ${result.uni}`);
  if (result.datagram !== 'hello datagram') fail(`datagram echo: ${result.datagram}`);
  const expectedClose = `1 ${info.reason}`;
  result.closes.forEach((c, i) => {
    if (c !== expectedClose) fail(`close ${i + 1}: ${c}`);
  });
} catch (e) {
  fail(String(e));
} finally {
  if (context) await context.close();
  page.close();
  server.kill('SIGTERM');
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
