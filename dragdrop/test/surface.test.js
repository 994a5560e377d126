'use strict';
// The JavaScript face of the product module: its exports and the argument rules of each function.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { product } = require('./support');

const dragdrop = product();

test('exports exactly the five functions, in order, created without names', () => {
  assert.deepEqual(Object.keys(dragdrop), [
    'startDragSync',
    'pasteTextSync',
    'pasteFilesSync',
    'focusPointSync',
    'setWindowPreventsActivationSync',
  ]);
  for (const fn of Object.values(dragdrop)) {
    assert.equal(typeof fn, 'function');
    assert.equal(fn.name, '');
  }
});

const notRequests = [[], [null], [undefined], [5], ['text'], [true], [Symbol('s')], [10n]];
const requestTypeErrors = [
  ['startDragSync', 'Expected a drag request object'],
  ['pasteTextSync', 'Expected a paste text request object'],
  ['pasteFilesSync', 'Expected a paste files request object'],
  ['focusPointSync', 'Expected a focus point request object'],
  ['setWindowPreventsActivationSync', 'Expected a window activation request object'],
];

for (const [name, message] of requestTypeErrors) {
  test(`${name} throws TypeError "${message}" for anything but an object or function`, () => {
    for (const args of notRequests) {
      assert.throws(() => dragdrop[name](...args), (error) => {
        assert.ok(error instanceof TypeError, `${name}(${String(args[0])}) threw ${error}`);
        assert.equal(error.message, message);
        return true;
      });
    }
  });
}

// The window handle rule differs: a plain Error for the drag, a TypeError for the activation setter.
const handleCases = [
  ['startDragSync', {}, Error],
  ['startDragSync', { windowHandle: 'abcdefgh' }, Error],
  ['startDragSync', { windowHandle: [1, 2, 3, 4, 5, 6, 7, 8] }, Error],
  ['startDragSync', { windowHandle: null, plainText: 'x' }, Error],
  ['setWindowPreventsActivationSync', {}, TypeError],
  ['setWindowPreventsActivationSync', { windowHandle: 'abcdefgh' }, TypeError],
  ['setWindowPreventsActivationSync', { windowHandle: 12345678 }, TypeError],
  // A DataView is a view on bytes but not a Buffer.
  ['startDragSync', { windowHandle: new DataView(new ArrayBuffer(8)), plainText: 'x' }, Error],
  ['setWindowPreventsActivationSync', { windowHandle: new DataView(new ArrayBuffer(8)) }, TypeError],
];

test('windowHandle that is not a Buffer is refused with the kind of error each function uses', () => {
  for (const [name, request, kind] of handleCases) {
    assert.throws(() => dragdrop[name](request), (error) => {
      assert.equal(error.constructor, kind, `${name}(${JSON.stringify(request)})`);
      assert.equal(error.message, 'windowHandle must be a Buffer');
      return true;
    });
  }
});

test('focusPointSync needs both coordinates as numbers', () => {
  for (const request of [{ x: 1 }, { y: 1 }, {}, { x: '1', y: 2 }, { x: 1, y: null }]) {
    assert.throws(() => dragdrop.focusPointSync(request), {
      name: 'TypeError',
      message: 'focus point requires numeric x and y',
    });
  }
});

test('an exception thrown by a member getter reaches the caller unchanged', () => {
  const failure = new RangeError('getter failed');
  const request = {
    get windowHandle() {
      throw failure;
    },
  };
  assert.throws(() => dragdrop.startDragSync(request), (error) => error === failure);
  assert.throws(() => dragdrop.setWindowPreventsActivationSync(request), (error) => error === failure);
});

test('a function value is accepted as a request', () => {
  const request = Object.assign(() => {}, { windowHandle: Buffer.alloc(4) });
  assert.deepEqual(dragdrop.setWindowPreventsActivationSync(request), { applied: false });
});

test('paste requests with nothing to paste return false', () => {
  assert.deepEqual(dragdrop.pasteTextSync({}), { pasted: false });
  assert.deepEqual(dragdrop.pasteFilesSync({ files: ['', 5, null] }), { pasted: false });
  assert.deepEqual(dragdrop.pasteFilesSync({ files: 'not-a-list' }), { pasted: false });
});
