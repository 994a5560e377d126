'use strict';
// The module loaded only by a worker thread: the main thread's event loop does not serve the
// module's main queue, so no platform work can be done. Every call must say so with an Error
// instead of answering as if the paste, click, drag or activation had simply not happened.
// This file must not load the module on the main thread itself.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');

function runInWorker(source) {
  const worker = new Worker(source, { eval: true, workerData: process.env.KIV_DRAGDROP_TEST_MODULE });
  return Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]).then(([reply]) => reply);
}

test('every platform call from a worker without a main-thread host throws an Error and does nothing', async () => {
  const reply = await runInWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const dragdrop = require(workerData);
    const call = (op, args = {}) => JSON.parse(dragdrop.simulation(JSON.stringify({ op, ...args })));
    call('reset');
    call('setPasteboard', { items: [[['public.utf8-plain-text', 'user text']]] });
    const window = Buffer.from(call('createObject', { kind: 'window' }).handle);
    const calls = {
      pasteTextSync: () => dragdrop.pasteTextSync({ plainText: 'x', postPasteDelayMs: 0 }),
      pasteFilesSync: () => dragdrop.pasteFilesSync({ files: ['/tmp/a'] }),
      focusPointSync: () => dragdrop.focusPointSync({ x: 1, y: 2 }),
      startDragSync: () => dragdrop.startDragSync({ windowHandle: Buffer.alloc(8), plainText: 'x' }),
      setWindowPreventsActivationSync: () => dragdrop.setWindowPreventsActivationSync({ windowHandle: window }),
    };
    const outcomes = {};
    for (const [name, fn] of Object.entries(calls)) {
      try {
        outcomes[name] = { returned: fn() };
      } catch (error) {
        outcomes[name] = { kind: error.constructor.name, message: error.message };
      }
    }
    const state = call('state');
    parentPort.postMessage({
      outcomes,
      events: state.events,
      pasteboardLog: state.pasteboardLog,
      pasteboard: state.pasteboard.items,
      drag: state.drag,
      window: call('object', { handle: [...window] }),
    });`);

  for (const name of ['pasteTextSync', 'pasteFilesSync', 'focusPointSync', 'startDragSync',
    'setWindowPreventsActivationSync']) {
    assert.deepEqual(reply.outcomes[name], {
      kind: 'Error',
      message: 'kiv-dragdrop cannot reach the main thread: load the module on the main thread first',
    }, name);
  }
  assert.deepEqual(reply.events, []);
  assert.deepEqual(reply.pasteboardLog, []);
  assert.deepEqual(reply.pasteboard, [[['public.utf8-plain-text', 'user text']]]);
  assert.equal(reply.drag, null);
  assert.deepEqual(reply.window.setterValues, []);
});

test('argument errors in a worker are still reported before any hop to the main thread', async () => {
  const reply = await runInWorker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const dragdrop = require(workerData);
    try { dragdrop.focusPointSync({ x: 1 }); } catch (error) {
      parentPort.postMessage({ kind: error.constructor.name, message: error.message });
    }`);
  assert.deepEqual(reply, { kind: 'TypeError', message: 'focus point requires numeric x and y' });
});
