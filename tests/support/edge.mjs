// Node side of the browser tests that go through the edge: REST calls over its self-signed HTTPS
// port, sign-in, SQL on the launcher's database, and the blank page that stands for the web UI's
// own origin (with the page-side helpers of page_wire.js injected).
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import https from 'node:https';

// One JSON request over HTTPS to the edge.
export function edgeRequest(port, method, pathname, body, token) {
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

// Signs in through the edge: login answers a refresh token, its exchange the bearer access token.
export async function signIn(httpsPort, username, password = 'vostrel') {
  const login = await edgeRequest(httpsPort, 'POST', '/auth/login', { username, password });
  if (login.status !== 200) throw new Error(`login of ${username}: ${login.status} ${login.body}`);
  const refreshed = await edgeRequest(httpsPort, 'POST', '/auth/refresh', { token: JSON.parse(login.body).token });
  if (refreshed.status !== 200) throw new Error(`refresh of ${username}: ${refreshed.status} ${refreshed.body}`);
  return JSON.parse(refreshed.body).token;
}

// Rows of one statement on the launcher's database (VOSTREL_E2E_DATABASE_URL), values as text.
export function sql(statement) {
  const out = execFileSync('psql', ['-qtAX', '-F', '\t', process.env.VOSTREL_E2E_DATABASE_URL, '-c', statement],
    { encoding: 'utf8' });
  return out.split('\n').filter((line) => line !== '').map((line) => line.split('\t'));
}

// A blank page on an origin of its own; resolves with its URL and a close function.
export async function blankPage(title) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><title>${title}</title><body><pre id="out">waiting</pre></body>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://localhost:${server.address().port}/`, close: () => server.close() };
}

// A new tab of `context` on `url` with window.wire defined.
export async function wiredTab(context, url) {
  const tab = await context.newPage();
  await tab.addInitScript({ path: new URL('./page_wire.js', import.meta.url).pathname });
  await tab.goto(url);
  return tab;
}
