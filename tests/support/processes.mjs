// Child processes and ports for the node tests.
import net from 'node:net';
import readline from 'node:readline';

// A TCP port of 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Echoes the child's standard output with the prefix `what` and resolves with the first line that
// matches `pattern`; rejects when the child exits first.
export function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      process.stdout.write(`${what}: ${line}\n`);
      if (pattern.test(line)) resolve(line);
    });
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}
