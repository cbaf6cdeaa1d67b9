// Golden encodings of small tokenizer descriptions, one per component
// setting (normalizers, pre-tokenizers, model options, post-processors),
// from the same independent implementation as golden.js.
// Run: node components.js  (from tools/tokenizer_golden).
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { fixtures, byteOffsets } = require('./common');

const TEXTS = [
  'Hello,  World! 123',
  '  Ça va? ﬁne ½ e\u0301\u0327 a\u0301\u0323 İ \u1100\u1161\u11a8 ＡＢ ',
  'snake_case-word x=1+2 3.5%',
  '北京 😀 Straße\tnew\nline',
  '',
  // Word characters: join controls, connector punctuation, circled letters
  // and marks are; other numbers (¼ ² ①) are not.
  'a\u200db \u200cx 👨\u200d👩\u200d👧 ¼² ① ⓐb x\u203fy \u0645\u06cc\u200c\u0634\u0648\u062f k\u0301',
];

const charSplit = { type: 'Split', pattern: { Regex: '.' }, behavior: 'Isolated', invert: false };
const unkModel = { type: 'WordLevel', vocab: { '[UNK]': 0, 'hello': 1, ',': 2 }, unk_token: '[UNK]' };

function desc(normalizer, preTokenizer, model, postProcessor, addedTokens) {
  return {
    version: '1.0', truncation: null, padding: null, added_tokens: addedTokens || [],
    normalizer: normalizer || null, pre_tokenizer: preTokenizer || null, post_processor: postProcessor || null,
    decoder: null, model: model || unkModel,
  };
}

const normalizers = {
  nfc: { type: 'NFC' }, nfd: { type: 'NFD' }, nfkc: { type: 'NFKC' }, nfkd: { type: 'NFKD' },
  lowercase: { type: 'Lowercase' }, strip_accents: { type: 'StripAccents' },
  strip: { type: 'Strip', strip_left: true, strip_right: true },
  strip_left: { type: 'Strip', strip_left: true, strip_right: false },
  replace_string: { type: 'Replace', pattern: { String: 'a' }, content: 'AA' },
  replace_regex: { type: 'Replace', pattern: { Regex: '\\s+' }, content: '_' },
  prepend: { type: 'Prepend', prepend: '\u2581' },
  nmt: { type: 'Nmt' },
  bert_cased: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: false, lowercase: false },
  sequence: { type: 'Sequence', normalizers: [{ type: 'NFKD' }, { type: 'StripAccents' }, { type: 'Lowercase' }] },
};

const preTokenizers = {
  bert: { type: 'BertPreTokenizer' },
  whitespace: { type: 'Whitespace' },
  whitespace_split: { type: 'WhitespaceSplit' },
  punctuation: { type: 'Punctuation', behavior: 'Isolated' },
  punctuation_next: { type: 'Punctuation', behavior: 'MergedWithNext' },
  digits: { type: 'Digits', individual_digits: false },
  digits_single: { type: 'Digits', individual_digits: true },
  split_removed: { type: 'Split', pattern: { String: ' ' }, behavior: 'Removed', invert: false },
  split_isolated: { type: 'Split', pattern: { Regex: '\\s+' }, behavior: 'Isolated', invert: false },
  split_previous: { type: 'Split', pattern: { Regex: '[,!.]' }, behavior: 'MergedWithPrevious', invert: false },
  split_next: { type: 'Split', pattern: { Regex: '\\s' }, behavior: 'MergedWithNext', invert: false },
  split_contiguous: { type: 'Split', pattern: { Regex: '\\p{L}' }, behavior: 'Contiguous', invert: false },
  split_invert: { type: 'Split', pattern: { Regex: '\\p{L}+' }, behavior: 'Removed', invert: true },
  split_word: { type: 'Split', pattern: { Regex: '\\w+' }, behavior: 'Isolated', invert: false },
  split_word_in_class: { type: 'Split', pattern: { Regex: '[\\w=]+' }, behavior: 'Isolated', invert: false },
  split_non_word: { type: 'Split', pattern: { Regex: '\\W+' }, behavior: 'Removed', invert: false },
  split_boundary: { type: 'Split', pattern: { Regex: '\\b\\w' }, behavior: 'MergedWithNext', invert: false },
  metaspace_first: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true },
  metaspace_never_nosplit: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'never', split: false },
  byte_level_prefix: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
  byte_level_noregex: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: false },
  char_delimiter: { type: 'CharDelimiterSplit', delimiter: 'a' },
  sequence: { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, { type: 'Digits', individual_digits: true }] },
};

function fixture(name) { return JSON.parse(fs.readFileSync(path.join(fixtures, name + '.json'), 'utf8')); }

function modelVariants() {
  const out = {};
  const bpe = fixture('bytelevel_bpe');
  const merges = bpe.model.merges;
  // Older text form of the merges.
  const textMerges = JSON.parse(JSON.stringify(bpe));
  textMerges.model.merges = merges.map(([a, b]) => a + ' ' + b);
  out.bpe_text_merges = textMerges;
  const prefixed = JSON.parse(JSON.stringify(bpe));
  prefixed.post_processor = { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true };
  prefixed.pre_tokenizer.add_prefix_space = true;
  out.bpe_prefix_space_bytelevel_post = prefixed;
  const nomerge = JSON.parse(JSON.stringify(bpe));
  nomerge.model.ignore_merges = true;
  out.bpe_ignore_merges = nomerge;
  // A character-level BPE with an unknown token, fused, and a subword prefix.
  const vocab = { '<unk>': 0 };
  const letters = 'abcdehlnorstw'.split('');
  for (const c of letters) { vocab[c] = Object.keys(vocab).length; vocab['##' + c] = Object.keys(vocab).length; }
  const pairs = [['##l', '##l'], ['h', '##e'], ['he', '##ll'], ['##o', '##r'], ['w', '##or']];
  for (const [a, b] of pairs) vocab[a + b.slice(2)] = Object.keys(vocab).length;
  const charBpe = desc(null, { type: 'WhitespaceSplit' },
    { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: '##', end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: false, vocab, merges: pairs }, null);
  out.bpe_prefix_unk_fused = charBpe;
  const unfused = JSON.parse(JSON.stringify(charBpe));
  unfused.model.fuse_unk = false;
  out.bpe_prefix_unk = unfused;
  const wp = fixture('bert_wordpiece');
  wp.model.max_input_chars_per_word = 8;
  wp.post_processor = { type: 'BertProcessing', sep: ['[SEP]', 3], cls: ['[CLS]', 2] };
  out.wordpiece_short_words_bert_processing = wp;
  const uni = fixture('unigram_sp');
  uni.model.byte_fallback = false;
  uni.post_processor = { type: 'Sequence', processors: [uni.post_processor] };
  out.unigram_no_byte_fallback = uni;
  const roberta = JSON.parse(JSON.stringify(bpe));
  roberta.post_processor.add_prefix_space = true;
  roberta.pre_tokenizer.add_prefix_space = true;
  out.roberta_prefix_space = roberta;
  return out;
}


async function run(name, description, kind, extraTexts) {
  const tok = Tokenizer.fromString(JSON.stringify(description));
  const cases = [];
  const texts = TEXTS.concat(kind === 'model' ? ['hello world', 'hellz wor xyz worlds', 'The lazy dog and the jumbojet'] : [],
    extraTexts || []);
  for (const text of texts) {
    const enc = await tok.encode(text, null, { addSpecialTokens: true });
    const c = {
      text,
      ids: enc.getIds(),
      tokens: enc.getTokens(),
      offsets: byteOffsets(text, enc),
    };
    const n = tok.getNormalizer();
    if (kind === 'normalizer' && n) c.normalized = n.normalizeString(text);
    cases.push(c);
  }
  return { name, kind, tokenizer: description, cases };
}

function addedToken(id, content, extra) {
  return Object.assign({ id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true }, extra || {});
}

// Added tokens under normalization and pre-tokenization.
function addedVariants() {
  const wordLevel = { type: 'WordLevel', vocab: { '[UNK]': 0, 'a': 1, 'b': 2, 'jumbo': 3 }, unk_token: '[UNK]' };
  const tokens = [
    addedToken(4, '[CLS]'),
    addedToken(5, 'Jumbo', { special: false, normalized: true }),
    addedToken(6, '<ent>', { lstrip: true }),
    addedToken(7, '<ent>x', { rstrip: true }),
    addedToken(8, 'ab', { single_word: true, special: false, normalized: false }),
  ];
  return {
    added_lowercase_whitespace: desc({ type: 'Lowercase' }, { type: 'WhitespaceSplit' }, wordLevel, null, tokens),
    added_metaspace_first: desc(null, { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true },
      wordLevel, null, tokens),
  };
}

const ADDED_TEXTS = ['[CLS] a JUMBO b', 'x <ent>x <ent>y  ab abc cab ab', '<ent> [CLS]ab', 'ab'];

(async () => {
  const all = [];
  for (const [name, d] of Object.entries(addedVariants())) all.push(await run(name, d, 'added', ADDED_TEXTS));
  for (const [name, n] of Object.entries(normalizers)) all.push(await run('normalizer_' + name, desc(n, charSplit), 'normalizer'));
  for (const [name, p] of Object.entries(preTokenizers)) all.push(await run('pre_tokenizer_' + name, desc(null, p), 'pre_tokenizer'));
  for (const [name, d] of Object.entries(modelVariants())) all.push(await run(name, d, 'model'));
  fs.writeFileSync(path.join(fixtures, 'components.golden.json'), JSON.stringify(all) + '\n');
  console.log(all.length, 'descriptions');
})();
