// The ports that freePort hands out are claimed by the launcher that runs this test, for as long
// as it runs: each one is a POSIX lock that the parent process holds on the shared lock file at
// the port's offset, so no other test process of any build is given it. Run under
// e2e_api_launcher --ports-only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './processes.mjs';

const ports = [];
for (;;) {
  try {
    ports.push(freePort());
  } catch (e) {
    assert.match(String(e), /all claimed ports are in use/);
    break;
  }
}
assert.equal(ports.length, 8);
assert.equal(new Set(ports).size, ports.length, `ports repeat: ${ports}`);

// /proc/locks: "<n>: POSIX ADVISORY WRITE <pid> <major>:<minor>:<inode> <start> <end>".
const inode = fs.statSync(path.join(os.tmpdir(), 'vostrel-e2e-ports.lock')).ino;
const held = new Set();
for (const line of fs.readFileSync('/proc/locks', 'utf8').split('\n')) {
  const f = line.trim().split(/\s+/);
  if (f[1] !== 'POSIX' || f[3] !== 'WRITE' || Number(f[4]) !== process.ppid) continue;
  if (Number(f[5].split(':')[2]) !== inode || f[6] !== f[7]) continue;
  held.add(Number(f[6]));
}
for (const port of ports) {
  assert.ok(port > 0 && port < 65536, `port ${port}`);
  assert.ok(held.has(port), `port ${port} is not claimed by the launcher (pid ${process.ppid})`);
}
console.log(`${ports.length} ports claimed by the launcher: ${ports}`);
