// Starts the fake game service as a child process and talks to it over its stdin/stdout lines.
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function startService(extraArgs = []) {
  const child = spawn(process.execPath, [path.join(here, 'server.mjs'), '--port', '0', ...extraArgs], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', line => {
    const e = JSON.parse(line);
    events.push(e);
    for (const w of [...waiters]) if (w.match(e)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e); }
  });
  const waitFor = (match, ms = 20000) => {
    const seen = events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      waiters.push(w);
      setTimeout(() => reject(new Error('fake service: no matching event')), ms).unref();
    });
  };
  const { port } = await waitFor(e => e.event === 'listening');
  const command = async c => {
    const before = events.length;
    child.stdin.write(JSON.stringify(c) + '\n');
    await waitFor(e => events.indexOf(e) >= before && (e.event === 'done' || e.event === 'error'));
  };
  return { port, events, waitFor, command, stop: () => child.stdin.end() };
}
