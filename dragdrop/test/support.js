'use strict';
// Shared helpers of the module's tests: loading the built modules and driving the simulated desktop.
const assert = require('node:assert/strict');

function requireFromEnv(name) {
  const path = process.env[name];
  assert.ok(path, `${name} must name the built module (set by CTest)`);
  return require(path);
}

const product = () => requireFromEnv('KIV_DRAGDROP_MODULE');
const testBuild = () => requireFromEnv('KIV_DRAGDROP_TEST_MODULE');

function simulation(module) {
  const call = (op, args = {}) => JSON.parse(module.simulation(JSON.stringify({ op, ...args })));
  return {
    reset: () => call('reset'),
    configure: (settings) => call('configure', settings),
    setPasteboard: (items) => call('setPasteboard', { items }),
    state: () => call('state'),
    createObject: (spec) => Buffer.from(call('createObject', spec).handle),
    object: (handle) => call('object', { handle: [...handle] }),
    destroyObject: (handle) => call('destroyObject', { handle: [...handle] }),
  };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The head of a PNG file of the given size: signature, IHDR and an empty IEND.
function pngHead(width, height) {
  const ihdr = Buffer.alloc(17);
  ihdr.write('IHDR', 0, 'latin1');
  ihdr.writeUInt32BE(width, 4);
  ihdr.writeUInt32BE(height, 8);
  ihdr.set([8, 6, 0, 0, 0], 12);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(13);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(ihdr));
  const iend = Buffer.from([0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), length, ihdr, crc, iend]);
}

const ZWSP = '\u200B';
const STRING_TYPE = 'public.utf8-plain-text';
const HTML_TYPE = 'public.html';
const PRIVATE_TYPE = 'com.kiv.capsule-drag';

module.exports = { product, testBuild, simulation, pngHead, ZWSP, STRING_TYPE, HTML_TYPE, PRIVATE_TYPE };
