// Starts the fixture executable and hands back its port; `stop` closes its standard input and
// fails unless the fixture then exits cleanly (a sanitizer report at exit fails the test).
import { spawn } from 'node:child_process';
import https from 'node:https';

export async function startFixture(executable) {
  const child = spawn(executable, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /port (\d+)/.exec(seen);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
  });
  const stop = () =>
    new Promise((resolve, reject) => {
      child.on('exit', (code, signal) =>
        code === 0 ? resolve() : reject(new Error(`fixture exited with ${signal ?? code}`))
      );
      child.stdin.end();
    });
  return { port, stop };
}

// GET over TLS without certificate checks (the fixture's certificate is self-signed).
export function get(url) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { rejectUnauthorized: false }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      })
      .on('error', reject);
  });
}
