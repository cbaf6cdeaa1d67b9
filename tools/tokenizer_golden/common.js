// Shared by the golden-vector scripts.
'use strict';
const path = require('path');

const fixtures = path.join(__dirname, '..', '..', 'core', 'tests', 'fixtures', 'tokenizer');

// The reference reports offsets in characters (code points); the tests compare byte offsets.
function toByte(text, charIndex) {
  return Buffer.byteLength(Array.from(text).slice(0, charIndex).join(''), 'utf8');
}

function byteOffsets(text, encoding) {
  return encoding.getOffsets().map(([s, e]) => [toByte(text, s), toByte(text, e)]);
}

module.exports = { fixtures, byteOffsets };
