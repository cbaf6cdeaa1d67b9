// Writes golden encodings (ids, tokens, byte offsets) for the tokenizer fixtures,
// computed by an independent implementation of the tokenizer.json format.
// Run: npm ci && node golden.js  (from tools/tokenizer_golden).
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { fixtures, byteOffsets } = require('./common');

const TEXTS = [
  'Hello, world!',
  'The quick brown fox jumps over the lazy dog.',
  'Send it to jane.doe@example.com or call 555-0142 before 10:30.',
  'Le café est très bon à Paris, mais l\'hôtel coûte cher.',
  'Über die Brücke: Straße, Größe, Fußball.',
  'Привет, как дела? Москва!',
  '北京是中国的首都。東京は日本の首都です。',
  'مرحبا بالعالم',
  'नमस्ते दुनिया',
  'Emoji 😀 👍🏽 👨‍👩‍👧 ❤️ € ™',
  'Combining: cafe\u0301 n\u0303 A\u030a e\u0301\u0327',
  'Full width: ＡＢＣ １２３ and ligature ﬁne ½',
  'Unbelievably uncharacteristically straightforward internationalization',
  'supercalifragilisticexpialidocious' + 'x'.repeat(120),
  'tokenizer tokenization [MASK] untokenized',
  'A <ent> B and <ent>C<ent> and the jumbo jumbojet',
  'spaces   and\ttabs\nnew lines  ',
  '  leading and trailing  ',
  '',
  'x',
  '\u0000control\u0007chars\u200bzero\ufeffwidth',
  'İstanbul ǅemal ŉ ẞ',
  'Numbers 3.14159 2024-12-19 1,000,000',
  'I said <s> and </s> and <mask> here',
  '[CLS] spelled [SEP] inside [PAD] text',
];

function encodeAll(file) {
  const tok = Tokenizer.fromFile(path.join(fixtures, file));
  return Promise.all(TEXTS.map(async (text) => {
    const enc = await tok.encode(text, null, { addSpecialTokens: true });
    const raw = await tok.encode(text, null, { addSpecialTokens: false });
    return {
      text,
      ids: enc.getIds(),
      tokens: enc.getTokens(),
      type_ids: enc.getTypeIds(),
      special_tokens_mask: enc.getSpecialTokensMask(),
      offsets: byteOffsets(text, enc),
      ids_without_special: raw.getIds(),
    };
  }));
}


(async () => {
  for (const name of ['bert_wordpiece', 'unigram_sp', 'bytelevel_bpe']) {
    const cases = await encodeAll(name + '.json');
    fs.writeFileSync(path.join(fixtures, name + '.golden.json'), JSON.stringify(cases, null, 1) + '\n');
    console.log(name, cases.length, 'cases');
  }
})();
