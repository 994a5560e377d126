'use strict';
// Drags through the test build against the simulated desktop: the dragging items and their
// pasteboard content, the drag images, the helper panel and the drop point.
const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { testBuild, simulation, pngHead, ZWSP, STRING_TYPE, HTML_TYPE, PRIVATE_TYPE } = require('./support');

const dragdrop = testBuild();
const sim = simulation(dragdrop);
const handle = Buffer.alloc(8, 7);

beforeEach(() => sim.reset());

const lastDrag = () => sim.state().drag;

test('a text drag puts the text under the private type only and reports the flipped drop point', () => {
  sim.configure({ display: { width: 1440, height: 900 }, mouse: { x: 300, y: 600 }, drag: { point: { x: 100, y: 700 } } });
  const result = dragdrop.startDragSync({ windowHandle: handle, plainText: 'hello' });
  assert.deepEqual(result, { dropped: true, dropPoint: { x: 100, y: 200 } });

  const drag = lastDrag();
  assert.equal(drag.items.length, 1);
  assert.deepEqual(drag.items[0].writer, { kind: 'item', types: [[PRIVATE_TYPE, 'hello'], [STRING_TYPE, ZWSP]] });

  assert.deepEqual(drag.panel.contentRect, [298, 598, 4, 4]);
  assert.equal(drag.panel.styleMask, 128);
  assert.equal(drag.panel.backing, 2);
  assert.equal(drag.panel.defer, false);
  assert.equal(drag.panel.level, 4);
  assert.equal(drag.panel.background.space, 'clear');
  assert.equal(drag.panel.orderedFront, true);
  assert.equal(drag.panel.closed, true);
  assert.equal(drag.event.type, 6);
  assert.deepEqual(drag.event.location, { x: 2, y: 2 });
  assert.equal(drag.event.windowNumber, drag.panel.windowNumber);
  assert.equal(drag.event.clickCount, 1);
  assert.equal(drag.event.pressure, 1);
  assert.equal(drag.formation, 1);
  assert.equal(drag.animatesToStartingPositions, false);
  assert.deepEqual(drag.runLoopModes, ['NSEventTrackingRunLoopMode']);
  assert.equal(drag.slices, 3);
});

test('the drop point follows the display height and the pointer when the script names no point', () => {
  sim.configure({ display: { width: 800, height: 600 }, mouse: { x: 12.5, y: 100 } });
  assert.deepEqual(dragdrop.startDragSync({ windowHandle: handle }), { dropped: true, dropPoint: { x: 12.5, y: 500 } });
});

test('a drag that waits longer keeps the call until it ends', () => {
  sim.configure({ drag: { slices: 20 } });
  const started = performance.now();
  dragdrop.startDragSync({ windowHandle: handle, plainText: 'slow' });
  assert.ok(performance.now() - started >= 190);
  assert.equal(lastDrag().slices, 20);
});

test('a drag with only a window handle drags an empty text as a single space', () => {
  dragdrop.startDragSync({ windowHandle: handle });
  assert.deepEqual(lastDrag().items[0].writer.types, [[PRIVATE_TYPE, ' '], [STRING_TYPE, ZWSP]]);
});

test('a gesture drag ignores the text and the files', () => {
  dragdrop.startDragSync({ windowHandle: handle, gestureOnly: true, plainText: 'hello', files: ['/tmp/a'] });
  const { items } = lastDrag();
  assert.equal(items.length, 1);
  assert.deepEqual(items[0].writer.types, [[PRIVATE_TYPE, ' '], [STRING_TYPE, ZWSP]]);
});

test('a file drag makes one URL item per non-empty path and one trailing text item', () => {
  const result = dragdrop.startDragSync({
    windowHandle: handle,
    files: ['/tmp/a b.txt', '', 5, null, '/tmp/c'],
    plainText: 'hello',
    html: '<b>hello</b>',
  });
  assert.equal(result.dropped, true);
  const { items } = lastDrag();
  assert.deepEqual(items.map((item) => item.writer), [
    { kind: 'url', url: 'file:///tmp/a%20b.txt' },
    { kind: 'url', url: 'file:///tmp/c' },
    { kind: 'item', types: [[STRING_TYPE, 'hello'], [HTML_TYPE, '<b>hello</b>']] },
  ]);
  assert.deepEqual(items[2].frame, [2, 2, 1, 1]);
  assert.deepEqual(items[2].image, { kind: 'empty', width: 0, height: 0, ops: [] });

  // Each file shows a 72-point composite of its icon and the label, centred on the pointer.
  for (const [index, path] of [[0, '/tmp/a b.txt'], [1, '/tmp/c']]) {
    const { frame, image } = items[index];
    assert.deepEqual(frame, [-34, -34, 72, 72]);
    assert.equal(image.width, 72);
    assert.equal(image.height, 72);
    const [icon, label] = image.ops;
    assert.equal(icon.op, 'draw-image');
    assert.deepEqual(icon.rect, [4, 8, 56, 56]);
    assert.equal(icon.image.kind, 'icon');
    assert.equal(icon.image.source, path);
    assert.equal(label.op, 'draw-text');
    assert.equal(label.text, 'Kiven');
    assert.deepEqual(label.rect, [4, 0, 64, 14]);
    assert.deepEqual(label.font, { size: 11, weight: 0.3 });
    assert.deepEqual(label.color, { space: 'calibrated-white', white: 0.12, alpha: 1 });
  }
});

test('a file drag without text has no text item, and HTML alone is not offered', () => {
  dragdrop.startDragSync({ windowHandle: handle, files: ['/tmp/a'], html: '<i>x</i>' });
  assert.deepEqual(lastDrag().items.map((item) => item.writer.kind), ['url']);
});

test('a file without a workspace icon shows the text pill of the preview text', () => {
  sim.configure({ iconsAvailable: false });
  dragdrop.startDragSync({ windowHandle: handle, files: ['/tmp/a'], previewText: 'Report' });
  const [icon, label] = lastDrag().items[0].image.ops;
  assert.equal(icon.image.kind, 'drawn');
  assert.equal(icon.image.ops.at(-1).text, 'Report');
  assert.equal(label.text, 'Report');
});

test('files holding only empty paths and no text is nothing to drag', () => {
  assert.throws(() => dragdrop.startDragSync({ windowHandle: handle, files: ['', ''] }), (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.message, 'Nothing to drag');
    return true;
  });
  assert.equal(lastDrag().panel.closed, true);
});

// Text pill geometry with the simulated font: half an em per character, line height size + 3.
const pills = [
  // label, tw, th, body W, body H
  ['hi', 14, 17, 68, 41],
  ['', 35, 17, 89, 41], // "Kiven"
  ['x'.repeat(72), 504, 17, 294, 41], // wider than 240: the body and label stop at 240
];

test('the generated text pill has the specified geometry', () => {
  for (const [previewText, tw, th, W, H] of pills) {
    sim.reset();
    dragdrop.startDragSync({ windowHandle: handle, plainText: 'drag', previewText });
    const { frame, image } = lastDrag().items[0];
    assert.equal(image.width, W + 20);
    assert.equal(image.height, H + 20);
    assert.deepEqual(frame, [2 - (W + 20) / 2, 2 - (H + 20) / 2, W + 20, H + 20]);
    const [fill, stroke, dot, label] = image.ops;
    assert.deepEqual(fill, {
      op: 'fill-rounded-rect', rect: [10, 10, W, H], radius: [16, 16], color: { space: 'white', alpha: 1 },
      shadow: { offset: [0, -2], blur: 8, color: { space: 'calibrated-white', white: 0, alpha: 0.1 } },
    });
    assert.deepEqual(stroke, {
      op: 'stroke-rounded-rect', rect: [10, 10, W, H], radius: [16, 16], lineWidth: 1,
      color: { space: 'calibrated-white', white: 0, alpha: 0.06 },
    });
    assert.deepEqual(dot, {
      op: 'fill-oval', rect: [27, (H - 8) / 2 + 10, 8, 8], color: { space: 'srgb', rgb: [0, 0.478, 1], alpha: 1 },
      shadow: { offset: [0, 0], blur: 6, color: { space: 'srgb', rgb: [0, 0.478, 1], alpha: 0.55 } },
    });
    assert.equal(label.op, 'draw-text');
    assert.equal(label.text, previewText || 'Kiven');
    assert.deepEqual(label.rect, [47, (H - th) / 2 + 10, W - 54, th]);
    assert.equal(label.rect[2], Math.min(tw, 240));
    assert.deepEqual(label.font, { size: 14, weight: 0 });
    assert.deepEqual(label.color, { space: 'srgb', rgb: [0.114, 0.114, 0.122], alpha: 1 });
  }
});

test('a decodable preview PNG is used unchanged by every item; an undecodable one falls back', () => {
  const png = pngHead(40, 30);
  dragdrop.startDragSync({ windowHandle: handle, files: ['/tmp/a', '/tmp/b'], plainText: 't', previewImagePng: png });
  const items = lastDrag().items;
  for (const item of items.slice(0, 2)) {
    assert.deepEqual(item.image, { kind: 'png', width: 40, height: 30, source: String(png.length), ops: [] });
    assert.deepEqual(item.frame, [-18, -13, 40, 30]);
  }
  assert.equal(items[2].image.kind, 'empty');

  dragdrop.startDragSync({ windowHandle: handle, plainText: 't', previewImagePng: png });
  assert.equal(lastDrag().items[0].image.kind, 'png');

  const broken = Buffer.from(png);
  broken[20] ^= 0xff; // corrupts the width, so the header checksum fails
  const dataView = new DataView(png.buffer, png.byteOffset, png.length); // not a Buffer: treated as absent
  for (const previewImagePng of [broken, Buffer.from('not an image'), png.subarray(0, 20), dataView]) {
    dragdrop.startDragSync({ windowHandle: handle, plainText: 't', previewImagePng });
    assert.equal(lastDrag().items[0].image.kind, 'drawn');
    dragdrop.startDragSync({ windowHandle: handle, files: ['/tmp/a'], previewImagePng });
    assert.equal(lastDrag().items[0].image.ops[0].image.kind, 'icon');
  }
});

test('a cancelled drag reports no drop and no drop point', () => {
  sim.configure({ drag: { outcome: 'cancel', point: { x: 5, y: 5 } } });
  const result = dragdrop.startDragSync({ windowHandle: handle, plainText: 'hello' });
  assert.deepEqual(result, { dropped: false });
  assert.equal('dropPoint' in result, false);
  assert.equal(lastDrag().panel.closed, true);
});

const failures = [
  [{ panelWithoutContentView: true }, 'Failed to create helper drag view'],
  [{ drag: { outcome: 'no-session' } }, 'Failed to start macOS drag session'],
  [{ drag: { outcome: 'exception', reason: 'pasteboard writer refused' } }, 'macOS drag exception: pasteboard writer refused'],
  [{ drag: { outcome: 'exception' } }, 'macOS drag exception: unknown exception'],
];

test('platform failures of the drag are thrown as Errors with the platform text and close the panel', () => {
  for (const [settings, message] of failures) {
    sim.reset();
    sim.configure(settings);
    assert.throws(() => dragdrop.startDragSync({ windowHandle: handle, plainText: 'hello' }), (error) => {
      assert.equal(error.constructor, Error);
      assert.equal(error.message, message);
      return true;
    });
    const { panel } = lastDrag();
    assert.equal(panel.orderedFront, true);
    assert.equal(panel.closed, true, message);
  }
});
