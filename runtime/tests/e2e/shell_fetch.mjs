// Starts kiv-runtime as the desktop shell does (token in the environment, parent watch on, piped
// streams), reads the port from the ready line and talks to it with Node's built-in fetch.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const binary = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'kiv-shell-'));
const token = 'shell-' + Math.random().toString(36).slice(2);
const child = spawn(binary, [], {
  env: { ...process.env, HOME: home, KIV_RUNTIME_TOKEN: token, KIV_PARENT_WATCH: '1' },
  stdio: ['pipe', 'pipe', 'pipe'],
});
let stderr = '';
child.stderr.on('data', (d) => { stderr += d; });
const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

try {
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no ready line')), 10000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(JSON.parse(line)); });
  });
  assert.equal(ready.event, 'runtime-ready');
  const base = `http://127.0.0.1:${ready.port}`;

  const health = await fetch(`${base}/health`);
  assert.equal(health.status, 200);
  assert.deepEqual(await health.json(), { ok: true, version: '1.0.0' });

  const denied = await fetch(`${base}/permissions`);
  assert.equal(denied.status, 401);
  assert.equal(await denied.text(), '');

  const perms = await fetch(`${base}/permissions`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(perms.status, 200);
  assert.deepEqual(await perms.json(), { microphone: 'unknown', accessibility: 'granted', notes: [] });

  const bad = await fetch(`${base}/targets/point`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: '{',
  });
  assert.equal(bad.status, 400);
  assert.match(await bad.text(), /^Failed to parse the request body as JSON: /);

  // The shell quits: the runtime notices its standard input closing and exits with status 0.
  child.stdin.end();
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 4000))]);
  assert.equal(code, 0, stderr);
  console.log('shell-fetch ok');
} catch (e) {
  child.kill('SIGKILL');
  console.error(e, stderr);
  process.exitCode = 1;
} finally {
  rmSync(home, { recursive: true, force: true });
}
