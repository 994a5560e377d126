'use strict';
// The module's host going away while a worker's call waits for the main thread: a terminated
// worker ends quietly, and process.exit() ends the process with its code. Each scenario runs in
// a node process of its own, since a failure here takes the whole process down.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');

const calls = {
  startDragSync: `dragdrop.startDragSync({ windowHandle: Buffer.alloc(8), plainText: 'x' })`,
  pasteTextSync: `dragdrop.pasteTextSync({ plainText: 'x', postPasteDelayMs: 0 })`,
  pasteFilesSync: `dragdrop.pasteFilesSync({ files: ['/tmp/a'] })`,
  focusPointSync: `dragdrop.focusPointSync({ x: 1, y: 2 })`,
  setWindowPreventsActivationSync: `dragdrop.setWindowPreventsActivationSync({ windowHandle: Buffer.alloc(8) })`,
};

// The main thread loads the module and starts a worker that calls `call` over and over, so that
// whenever the main thread is busy the worker is waiting on a hop to it. Once the worker has
// started calling, the main thread stays busy for `busyMs` and then does `then`.
function scenario(call, busyMs, then) {
  return `
    const { Worker } = require('node:worker_threads');
    require(process.env.KIV_DRAGDROP_MODULE);
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const dragdrop = require(process.env.KIV_DRAGDROP_MODULE);
      parentPort.postMessage('calling');
      for (;;) ${call};
    \`, { eval: true });
    worker.on('error', (error) => { console.log('worker error: ' + error.message); });
    worker.once('message', async () => {
      const until = Date.now() + ${busyMs};
      while (Date.now() < until) {}
      ${then}
    });`;
}

function runNode(source, limitMs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', source], { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const started = Date.now();
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output, elapsedMs: Date.now() - started });
    });
  });
}

for (const [name, call] of Object.entries(calls)) {
  test(`terminating a worker during ${name} ends the worker, never the host`, async () => {
    const outcome = await runNode(scenario(call, 50, `
      await worker.terminate();
      console.log('terminated');`), 20000);
    assert.equal(outcome.signal, null, outcome.output);
    assert.equal(outcome.code, 0, outcome.output);
    assert.match(outcome.output, /^terminated$/m);
    assert.doesNotMatch(outcome.output, /terminate called|FATAL ERROR/);
  });
}

for (const name of ['focusPointSync', 'pasteTextSync']) {
  test(`process.exit(7) while a worker's ${name} waits for the main thread ends the process with 7`, async () => {
    const outcome = await runNode(scenario(calls[name], 100, 'process.exit(7);'), 10000);
    assert.equal(outcome.signal, null, `killed after ${outcome.elapsedMs} ms: ${outcome.output}`);
    assert.equal(outcome.code, 7, outcome.output);
    assert.ok(outcome.elapsedMs < 5000, `took ${outcome.elapsedMs} ms`);
  });
}
