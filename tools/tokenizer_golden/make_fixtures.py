#!/usr/bin/env python3
"""Builds the small tokenizer.json fixtures of the tokenizer tests.

Three families, each from the same multilingual corpus:
  * bert_wordpiece.json: a WordPiece vocabulary derived from the corpus words;
  * unigram_sp.json: a Unigram model trained by Debian's `spm_train`, with its
    real precompiled character map (nmt_nfkc);
  * bytelevel_bpe.json: byte-level BPE merges learnt here by plain counting.
Run: /usr/bin/python3 tools/tokenizer_golden/make_fixtures.py (needs spm_train).
"""
import base64, collections, json, os, re, struct, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "core", "tests", "fixtures", "tokenizer")

CORPUS = """
The quick brown fox jumps over the lazy dog. Send the report to jane.doe@example.com before Friday.
My phone number is 555-0142 and my card ends in 4242. Please call me tomorrow at 10:30.
Credit cards, passwords, API keys and social security numbers must never leave the laptop.
The meeting with Dr. O'Neil was moved to room 42; bring the signed contract and the invoices.
Jean-Luc works at the hospital in Zürich and speaks French, German and a little Italian.
Le café est très bon à Paris, mais l'hôtel coûte cher. Où est la gare? Ça va très bien, merci.
Über die Brücke gehen die Mädchen schnell nach Hause. Straße, Größe, Fußball und Käse.
Москва — столица России. Привет, как дела? Я живу в Санкт-Петербурге.
Η Αθήνα είναι η πρωτεύουσα της Ελλάδας. Καλημέρα σε όλους.
北京是中国的首都。我喜欢学习语言。今天天气很好。
東京は日本の首都です。こんにちは、元気ですか。
مرحبا بالعالم. القاهرة عاصمة مصر.
नमस्ते दुनिया। दिल्ली भारत की राजधानी है।
Emoji are everywhere 😀 👍🏽 👨‍👩‍👧 ❤️ and so are symbols like € £ ¥ © ™.
Numbers: 3.14159, 2024-12-19, 1,000,000 and version 1.2.3-beta.
Unbelievably, the internationalization of tokenization frameworks remained uncharacteristically straightforward.
token tokens tokenizer tokenization tokenize tokenized untokenized pretokenize
running runner runs ran walking walked talks talking talked helpful helpless unhelpful
"""
CORPUS = CORPUS * 3

def write(name, obj):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)
        f.write("\n")

def added(id_, content, special=True, **kw):
    d = {"id": id_, "content": content, "single_word": False, "lstrip": False,
         "rstrip": False, "normalized": not special, "special": special}
    d.update(kw)
    return d

def cls_sep_template(cls_id, sep_id, pair_type_id):
    """[CLS] A [SEP] (and [CLS] A [SEP] B [SEP] for pairs)."""
    return {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                   {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                 {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                 {"Sequence": {"id": "B", "type_id": pair_type_id}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": pair_type_id}}],
        "special_tokens": {
            "[CLS]": {"id": "[CLS]", "ids": [cls_id], "tokens": ["[CLS]"]},
            "[SEP]": {"id": "[SEP]", "ids": [sep_id], "tokens": ["[SEP]"]}}}

# ---------------------------------------------------------------- WordPiece
def wordpiece():
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    text = CORPUS.lower()
    words = re.findall(r"\w+|[^\w\s]", text)
    chars = sorted({c for w in words for c in w})
    counts = collections.Counter(words)
    vocab = list(specials)
    vocab += chars
    vocab += ["##" + c for c in chars if c.isalnum()]
    for w, _ in counts.most_common(120):
        if len(w) > 1 and w not in vocab:
            vocab.append(w)
    for piece in ["token", "##s", "##izer", "##ization", "##ize", "##ized", "un", "##believ", "##ably",
                  "pre", "##token", "run", "##ning", "##ner", "walk", "##ing", "##ed", "talk",
                  "help", "##ful", "##less", "inter", "##national", "##ization", "##ly", "##able"]:
        if piece not in vocab:
            vocab.append(piece)
    v = {t: i for i, t in enumerate(vocab)}
    n = len(vocab)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(v[s], s) for s in specials] +
                        [added(n, "<ent>", special=True, single_word=False, lstrip=True, rstrip=True),
                         added(n + 1, "jumbo", special=False, single_word=True)],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": cls_sep_template(v["[CLS]"], v["[SEP]"], pair_type_id=1),
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": v},
    }

# ---------------------------------------------------------------- Unigram
def read_varint(b, i):
    shift = result = 0
    while True:
        c = b[i]; i += 1
        result |= (c & 0x7F) << shift
        if not c & 0x80:
            return result, i
        shift += 7

def parse_proto(b):
    """Minimal protobuf reader: yields (field, wire type, value)."""
    i = 0
    while i < len(b):
        key, i = read_varint(b, i)
        field, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(b, i)
        elif wt == 1:
            v = b[i:i + 8]; i += 8
        elif wt == 2:
            n, i = read_varint(b, i)
            v = b[i:i + n]; i += n
        elif wt == 5:
            v = b[i:i + 4]; i += 4
        else:
            raise ValueError("wire type %d" % wt)
        yield field, wt, v

def unigram():
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write(CORPUS)
        prefix = os.path.join(tmp, "sp")
        subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + prefix,
                        "--vocab_size=700", "--hard_vocab_limit=false", "--model_type=unigram", "--character_coverage=0.98",
                        "--byte_fallback=true", "--normalization_rule_name=nmt_nfkc",
                        "--pad_id=0", "--unk_id=1", "--bos_id=2", "--eos_id=3",
                        "--pad_piece=[PAD]", "--unk_piece=[UNK]", "--bos_piece=[CLS]", "--eos_piece=[SEP]",
                        "--user_defined_symbols=[MASK]", "--minloglevel=2"],
                       check=True, capture_output=True)
        model = open(prefix + ".model", "rb").read()
    pieces, charsmap = [], b""
    for field, _, v in parse_proto(model):
        if field == 1:
            piece, score, kind = "", 0.0, 1
            for f2, _, v2 in parse_proto(v):
                if f2 == 1: piece = v2.decode("utf-8")
                elif f2 == 2: score = struct.unpack("<f", v2)[0]
                elif f2 == 3: kind = v2
            pieces.append((piece, score, kind))
        elif field == 3:
            for f2, _, v2 in parse_proto(v):
                if f2 == 2: charsmap = v2
    unk = next(i for i, p in enumerate(pieces) if p[2] == 2)
    specials = [i for i, p in enumerate(pieces) if p[2] in (3, 4)]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(i, pieces[i][0]) for i in sorted(set(specials + [unk]))],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "post_processor": cls_sep_template(2, 3, pair_type_id=0),
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": unk, "byte_fallback": True,
                  "vocab": [[p, s] for p, s, _ in pieces]},
    }

# ---------------------------------------------------------------- byte-level BPE
def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
         list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b); cs.append(256 + n); n += 1
    return dict(zip(bs, map(chr, cs)))

def bytelevel_bpe():
    b2u = bytes_to_unicode()
    words = re.findall(r" ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+", CORPUS)
    counts = collections.Counter("".join(b2u[b] for b in w.encode("utf-8")) for w in words)
    splits = {w: list(w) for w in counts}
    vocab = ["<s>", "<pad>", "</s>", "<unk>"] + [b2u[b] for b in range(256)]
    merges = []
    for _ in range(350):
        pairs = collections.Counter()
        for w, c in counts.items():
            s = splits[w]
            for a, b in zip(s, s[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append((a, b))
        vocab.append(a + b)
        for w in splits:
            s, out, i = splits[w], [], 0
            while i < len(s):
                if i + 1 < len(s) and s[i] == a and s[i + 1] == b:
                    out.append(a + b); i += 2
                else:
                    out.append(s[i]); i += 1
            splits[w] = out
    v = {}
    for t in vocab:
        v.setdefault(t, len(v))
    v["<mask>"] = len(v)
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(v["<s>"], "<s>"), added(v["<pad>"], "<pad>"), added(v["</s>"], "</s>"),
                         added(v["<unk>"], "<unk>"), added(v["<mask>"], "<mask>", lstrip=True)],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", v["</s>"]], "cls": ["<s>", v["<s>"]],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "ignore_merges": False, "vocab": v,
                  # The pair form; the tests also load the older "a b" text form of the same list.
                  "merges": [[a, b] for a, b in merges]},
    }

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write("bert_wordpiece.json", wordpiece())
    write("unigram_sp.json", unigram())
    write("bytelevel_bpe.json", bytelevel_bpe())
    print("fixtures written to", os.path.normpath(OUT))
