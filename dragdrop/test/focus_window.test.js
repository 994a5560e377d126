'use strict';
// The focus click and the window activation setter through the test build.
const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { testBuild, simulation } = require('./support');

const dragdrop = testBuild();
const sim = simulation(dragdrop);

beforeEach(() => sim.reset());

test('a focus click posts a left mouse down and up at the point, then waits 120 ms', () => {
  const started = performance.now();
  assert.deepEqual(dragdrop.focusPointSync({ x: 10.5, y: 20.25 }), { focused: true });
  const finished = performance.now();
  const { events } = sim.state();
  assert.deepEqual(events.map(({ kind, type, button, location, tap, sourceState, mainThread }) =>
    ({ kind, type, button, location, tap, sourceState, mainThread })), [
    { kind: 'mouse', type: 1, button: 0, location: { x: 10.5, y: 20.25 }, tap: 0, sourceState: 1, mainThread: true },
    { kind: 'mouse', type: 2, button: 0, location: { x: 10.5, y: 20.25 }, tap: 0, sourceState: 1, mainThread: true },
  ]);
  assert.ok(events[1].atMs - events[0].atMs < 50, 'no pause between down and up');
  assert.ok(finished - started >= 120);
});

test('a focus click whose events cannot be made posts nothing and reports false', () => {
  for (const settings of [{ eventSourceFails: true }, { failMouseEvent: 'down' }, { failMouseEvent: 'up' }]) {
    sim.reset();
    sim.configure(settings);
    assert.deepEqual(dragdrop.focusPointSync({ x: 1, y: 2 }), { focused: false });
    assert.deepEqual(sim.state().events, []);
  }
});

test('the activation setter is applied to a window and can be cleared again', () => {
  const window = sim.createObject({ kind: 'window' });
  assert.deepEqual(dragdrop.setWindowPreventsActivationSync({ windowHandle: window }), { applied: true });
  assert.equal(sim.object(window).preventsActivation, true);

  assert.deepEqual(dragdrop.setWindowPreventsActivationSync({ windowHandle: window, preventsActivation: false }),
    { applied: true });
  assert.equal(sim.object(window).preventsActivation, false);

  // A flag that is not a boolean keeps the default true.
  dragdrop.setWindowPreventsActivationSync({ windowHandle: window, preventsActivation: 0 });
  assert.deepEqual(sim.object(window).setterValues, [true, false, true]);
});

test('a view handle is applied to the view\'s window; extra handle bytes are ignored', () => {
  const view = sim.createObject({ kind: 'view' });
  const longer = Buffer.concat([view, Buffer.from([0xff, 0xff])]);
  assert.deepEqual(dragdrop.setWindowPreventsActivationSync({ windowHandle: longer }), { applied: true });
  assert.deepEqual(sim.object(view).setterValues, [true]);
});

test('handles that do not name a usable window of this process are refused without a crash', () => {
  const deaf = sim.createObject({ kind: 'window', respondsToSetter: false });
  const stale = sim.createObject({ kind: 'window' });
  sim.destroyObject(stale);
  const refused = [
    ['4-byte handle', Buffer.alloc(4, 1)],
    ['zero address', Buffer.alloc(8)],
    ['unknown address', Buffer.from([0x10, 0x32, 0x54, 0x76, 0x98, 0x00, 0x00, 0x00])],
    ['every bit set', Buffer.alloc(8, 0xff)],
    ['stale window', stale],
    ['view without a window', sim.createObject({ kind: 'view', inWindow: false })],
    ['object that is no window or view', sim.createObject({ kind: 'other' })],
    ['window without the setter', deaf],
  ];
  for (const [what, windowHandle] of refused) {
    assert.deepEqual(dragdrop.setWindowPreventsActivationSync({ windowHandle }), { applied: false }, what);
  }
  assert.deepEqual(sim.object(deaf), { exists: true, preventsActivation: false, setterValues: [] });
});
