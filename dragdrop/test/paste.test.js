'use strict';
// Pastes through the test build: what the frontmost application sees at the Command-V, the
// waits, and the user's pasteboard coming back afterwards.
const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { testBuild, simulation, STRING_TYPE, HTML_TYPE } = require('./support');

const dragdrop = testBuild();
const sim = simulation(dragdrop);

// The user's clipboard before a paste: two items, one with a type the snapshot cannot read.
const userItems = [
  [[STRING_TYPE, 'user text'], ['public.rtf', '{\\rtf1 user}']],
  [['public.png', 'PNGDATA'], ['com.example.secret', 'opaque']],
];
const userItemsReadable = [userItems[0], [['public.png', 'PNGDATA']]];

beforeEach(() => {
  sim.reset();
  sim.setPasteboard(userItems);
});

const writes = (state) => state.pasteboardLog.filter((entry) => entry.op === 'write');

function commandV(state, pasted) {
  const keys = state.events.filter((event) => event.kind === 'key');
  assert.deepEqual(keys.map(({ keyCode, keyDown, flags, tap, sourceState, mainThread, pasteboard }) =>
    ({ keyCode, keyDown, flags, tap, sourceState, mainThread, pasteboard })), [
    { keyCode: 9, keyDown: true, flags: 0x100000, tap: 0, sourceState: 1, mainThread: true, pasteboard: pasted },
    { keyCode: 9, keyDown: false, flags: 0x100000, tap: 0, sourceState: 1, mainThread: true, pasteboard: pasted },
  ]);
  return keys;
}

test('a text paste offers text and HTML at Command-V and restores the snapshot after the delay', () => {
  sim.configure({ unreadableTypes: ['com.example.secret'] });
  const result = dragdrop.pasteTextSync({ plainText: 'hello', html: '<b>hello</b>', postPasteDelayMs: 200 });
  assert.deepEqual(result, { pasted: true });

  const state = sim.state();
  const [down, up] = commandV(state, [[[STRING_TYPE, 'hello'], [HTML_TYPE, '<b>hello</b>']]]);
  const [pasteWrite, restoreWrite] = writes(state);
  assert.ok(down.atMs - pasteWrite.atMs >= 30, 'waits 30 ms before the key press');
  assert.ok(restoreWrite.atMs - up.atMs >= 200, 'restores only after the caller\'s delay');
  assert.deepEqual(restoreWrite.items, userItemsReadable);
  assert.deepEqual(state.pasteboard.items, userItemsReadable);
  assert.deepEqual(state.pasteboardLog.map((entry) => entry.op), ['clear', 'write', 'clear', 'write']);
  assert.ok(state.pasteboardLog.every((entry) => entry.mainThread));
});

test('a text paste without restore leaves the pasted item on the pasteboard', () => {
  assert.deepEqual(dragdrop.pasteTextSync({ plainText: 'keep me', restoreClipboard: false, postPasteDelayMs: 0 }),
    { pasted: true });
  const state = sim.state();
  assert.deepEqual(state.pasteboard.items, [[[STRING_TYPE, 'keep me']]]);
  assert.deepEqual(state.pasteboardLog.map((entry) => entry.op), ['clear', 'write']);
});

test('an empty pasteboard is restored as empty', () => {
  sim.setPasteboard([]);
  dragdrop.pasteTextSync({ html: '<p>x</p>', postPasteDelayMs: 0 });
  const state = sim.state();
  commandV(state, [[[HTML_TYPE, '<p>x</p>']]]);
  assert.deepEqual(state.pasteboard.items, []);
  assert.deepEqual(state.pasteboardLog.map((entry) => entry.op), ['clear', 'write', 'clear']);
});

// postPasteDelayMs: [given, the least wait after the key press, the most]
const delays = [
  [-5, 0, 120],
  ['500', 150, 400],
  [undefined, 150, 400],
  [60.9, 60, 200],
  [NaN, 0, 120],
];

test('postPasteDelayMs is a 32-bit integer, negative values wait 0 ms, other types keep 150 ms', () => {
  for (const [postPasteDelayMs, least, most] of delays) {
    sim.reset();
    dragdrop.pasteTextSync({ plainText: 'x', postPasteDelayMs, restoreClipboard: 0 });
    const state = sim.state();
    const up = state.events[1];
    const restore = state.pasteboardLog.at(-1);
    assert.equal(restore.op, 'clear', 'a restoreClipboard that is not a boolean keeps the default true');
    const waited = restore.atMs - up.atMs;
    assert.ok(waited >= least && waited < most, `delay ${postPasteDelayMs}: waited ${waited} ms`);
  }
});

test('a paste whose events cannot be made reports false and still restores the pasteboard', () => {
  for (const settings of [{ eventSourceFails: true }, { failKeyboardEvent: 'up' }, { failKeyboardEvent: 'down' }]) {
    sim.reset();
    sim.setPasteboard(userItems);
    sim.configure(settings);
    assert.deepEqual(dragdrop.pasteTextSync({ plainText: 'x', postPasteDelayMs: 0 }), { pasted: false });
    const state = sim.state();
    assert.deepEqual(state.events, [], JSON.stringify(settings));
    assert.deepEqual(state.pasteboard.items, userItems);
  }
});

test('a text paste with both texts empty does not touch the pasteboard', () => {
  assert.deepEqual(dragdrop.pasteTextSync({ plainText: '', html: '', restoreClipboard: false }), { pasted: false });
  const state = sim.state();
  assert.deepEqual(state.pasteboardLog, []);
  assert.deepEqual(state.events, []);
});

test('a files paste offers the file URLs in order and restores the snapshot after 300 ms', () => {
  const started = performance.now();
  const result = dragdrop.pasteFilesSync({ files: ['/tmp/one.txt', 5, null, '', '/tmp/two words.pdf'] });
  assert.deepEqual(result, { pasted: true });
  assert.ok(performance.now() - started >= 330);

  const state = sim.state();
  const urls = [[['public.file-url', 'file:///tmp/one.txt']], [['public.file-url', 'file:///tmp/two%20words.pdf']]];
  const [down, up] = commandV(state, urls);
  const [pasteWrite, restoreWrite] = writes(state);
  assert.deepEqual(pasteWrite.items, urls);
  assert.ok(down.atMs - pasteWrite.atMs >= 30);
  assert.ok(restoreWrite.atMs - up.atMs >= 300);
  assert.deepEqual(state.pasteboard.items, userItems);
});

test('a files paste with no non-empty path does not touch the pasteboard', () => {
  assert.deepEqual(dragdrop.pasteFilesSync({ files: ['', ''] }), { pasted: false });
  assert.deepEqual(sim.state().pasteboardLog, []);
});

test('a call from a worker thread does its work on the main thread and returns its result', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const dragdrop = require(workerData);
    parentPort.postMessage(dragdrop.pasteTextSync({ plainText: 'from worker', postPasteDelayMs: 0 }));`;
  const worker = new Worker(source, { eval: true, workerData: process.env.KIV_DRAGDROP_TEST_MODULE });
  const [reply] = await Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(reply, { pasted: true });
  const state = sim.state();
  commandV(state, [[[STRING_TYPE, 'from worker']]]);
  assert.ok(state.pasteboardLog.every((entry) => entry.mainThread));
  assert.deepEqual(state.pasteboard.items, userItems);
});
