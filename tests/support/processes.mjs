// Child processes and ports for the node tests.
import readline from 'node:readline';

// A loopback port (TCP and UDP) for a server of the test's own. A port probed here and bound
// later could be given to another test in between, so the ports come from e2e_api_launcher, the
// test's parent, which claims them for the test's whole run as the C++ harness claims its own.
const claimedPorts = (process.env.VOSTREL_E2E_PORTS ?? '').split(',').filter(Boolean).map(Number);
export function freePort() {
  const port = claimedPorts.shift();
  if (port === undefined) {
    throw new Error(process.env.VOSTREL_E2E_PORTS === undefined
      ? 'no claimed ports: run the test under e2e_api_launcher' : 'all claimed ports are in use');
  }
  return port;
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
