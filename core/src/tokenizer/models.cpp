/*
 * Loads a tokenizer model from its JSON description and splits text pieces into vocabulary tokens.
 * parse_model picks the algorithm and hands over to one parser, which fills the vocabulary and the
 * lookup tables derived from it, then returns the model as const. The tables do not change after
 * that, so tokenize can run on several threads at once; BPE keeps its working vectors per thread.
 * A malformed description is reported while loading, and tokenize fails only when text falls
 * outside the vocabulary and a word-level or unigram model has no unknown token to use. Token
 * offsets are byte positions within the piece.
 */
#include "tokenizer/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>

#include <fmt/format.h>

#include "tokenizer/fresh_buffers.hpp"
#include "tokenizer/trie.hpp"
#include "tokenizer/unicode.hpp"
#include "tokenizer/vocab.hpp"

namespace taviscor::core::tokenizer {

namespace {

TokenizerResult<Vocab> parse_vocab_object(const Json& obj, const JsonPath& at) {
  if (!obj.is_object()) return std::unexpected(at.invalid("expected an object of token to id"));
  Vocab vocab;
  for (const auto& [token, id] : obj.items()) {
    // The path carries the token, so a bad id is reported against its own entry.
    TAVISCOR_ASSIGN_OR_RETURN(const std::uint32_t v, as_id(id, at.at(token)));
    vocab.add(token, v);
  }
  return vocab;
}

// The vocabulary half of every model.
class VocabModel : public Model {
 public:
  Vocab vocab;
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab.id(t); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab.token(id); }
};

// The required "vocab" object of token to id.
TokenizerResult<Vocab> read_vocab(const Json& model, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const Json* v, require(model, "vocab", at));
  return parse_vocab_object(*v, at.at("vocab"));
}

// Spells a byte the way byte-fallback entries appear in the vocabulary, with two uppercase hex
// digits: 10 becomes "<0x0A>". Unigram and Bpe both look these names up, so a change of format
// would disable their fallback.
std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

// ---------------------------------------------------------------- WordPiece

class WordPiece final : public VocabModel {
 public:
  std::string unk_token = "[UNK]";
  // Set from `unk_token` at load, which fails if that token is missing, so tokenize uses it
  // unchecked.
  std::uint32_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;
  ByteTrie words;          // every entry
  ByteTrie continuations;  // entries that start with `prefix`, without it

  // Takes the longest matching entry at each position and never goes back to try a shorter one.
  // With the entries "un", "##aff" and "##able", "unaffable" gives "un" [0, 2), "##aff" [2, 5) and
  // "##able" [5, 9). If some position has no match, the whole piece becomes one unknown token,
  // even when earlier parts matched.
  TokenizerResult<void> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    std::size_t chars = 0;
    for (std::size_t p = 0; p < piece.size();
         p += common::utf8_sequence_length(static_cast<unsigned char>(piece[p])))
      ++chars;
    // The limit counts characters, not bytes, and a piece of exactly `max_chars` is still split.
    if (chars > max_chars) {
      out.push_back({unk_id, unk_token, 0, piece.size()});
      return {};
    }
    // Marks where this piece's tokens begin: `out` may already hold tokens of earlier pieces,
    // which the rollback below must keep.
    const std::size_t first = out.size();
    std::size_t start = 0;
    while (start < piece.size()) {
      // The longest vocabulary entry at `start` that ends on a character
      // boundary: the trie walk finds every entry that is a prefix there.
      std::size_t best_end = 0;
      std::uint32_t best = ByteTrie::kNone;
      (start == 0 ? words : continuations).prefixes(piece, start, [&](std::size_t end, std::uint32_t id) {
        // A byte of the form 10xxxxxx continues a character, so an entry ending before one is
        // skipped. The last accepted entry wins, so the walk has to report entries from short to
        // long.
        if (end == piece.size() || (static_cast<unsigned char>(piece[end]) & 0xC0) != 0x80) {
          best_end = end;
          best = id;
        }
      });
      if (best == ByteTrie::kNone) {
        out.resize(first);
        out.push_back({unk_id, unk_token, 0, piece.size()});
        return {};
      }
      std::string value;
      // Continuations are stored without the prefix, so it is put back into the token's text; the
      // offsets still cover only the bytes of the piece.
      if (start > 0) {
        value.reserve(prefix.size() + best_end - start);
        value.append(prefix);
      }
      value.append(piece.substr(start, best_end - start));
      out.push_back({best, std::move(value), start, best_end});
      start = best_end;
    }
    return {};
  }
};

TokenizerResult<ModelPtr> parse_wordpiece(const Json& value, const JsonPath& at) {
  auto m = std::make_unique<WordPiece>();
  TAVISCOR_ASSIGN_OR_RETURN(m->vocab, read_vocab(value, at));
  TAVISCOR_ASSIGN_OR_RETURN(m->unk_token, get_string_or(value, "unk_token", at, "[UNK]"));
  TAVISCOR_ASSIGN_OR_RETURN(m->prefix, get_string_or(value, "continuing_subword_prefix", at, "##"));
  TAVISCOR_ASSIGN_OR_RETURN(m->max_chars, get_uint_or(value, "max_input_chars_per_word", at, 100, 1u << 30));
  std::vector<std::pair<std::string, std::uint32_t>> words;
  std::vector<std::pair<std::string, std::uint32_t>> continuations;
  for (const auto& [token, id] : value.at("vocab").items()) {
    const auto known = m->vocab.id(token);
    // An empty entry matched at `start` would not move it forward, and tokenize would never
    // finish.
    if (!known || token.empty()) continue;
    words.emplace_back(token, *known);
    // The strict size test leaves out the bare prefix, whose remainder would be empty. A
    // continuation also stays in `words`, so text that begins with a literal "##" can match it at
    // the start of a piece.
    if (token.size() > m->prefix.size() && token.starts_with(m->prefix))
      continuations.emplace_back(token.substr(m->prefix.size()), *known);
  }
  m->words = ByteTrie(std::move(words));
  m->continuations = ByteTrie(std::move(continuations));
  auto unk = m->vocab.id(m->unk_token);
  if (!unk)
    return std::unexpected(
        at.at("unk_token").invalid(fmt::format("\"{}\" is not in the vocabulary", m->unk_token)));
  m->unk_id = *unk;
  return m;
}

// ---------------------------------------------------------------- WordLevel

class WordLevel final : public VocabModel {
 public:
  std::string unk_token = "<unk>";

  // Looks the whole piece up and never splits it. An unknown word takes the unknown token's text
  // as its value, while the offsets still cover the word. A vocabulary without that token loads
  // normally and fails here, at the first word it lacks.
  TokenizerResult<void> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    if (auto id = vocab.id(piece)) {
      out.push_back({*id, std::string(piece), 0, piece.size()});
      return {};
    }
    auto unk = vocab.id(unk_token);
    if (!unk) {
      return std::unexpected(
          TokenizerError{TokenizerErrorKind::encode, "", "model.unk_token",
                         "a word is outside the vocabulary and the unknown token is missing"});
    }
    out.push_back({*unk, unk_token, 0, piece.size()});
    return {};
  }
};

TokenizerResult<ModelPtr> parse_wordlevel(const Json& value, const JsonPath& at) {
  auto m = std::make_unique<WordLevel>();
  TAVISCOR_ASSIGN_OR_RETURN(m->vocab, read_vocab(value, at));
  TAVISCOR_ASSIGN_OR_RETURN(m->unk_token, get_string_or(value, "unk_token", at, "<unk>"));
  return m;
}

// ---------------------------------------------------------------- Unigram

class Unigram final : public VocabModel {
 public:
  // Indexed by id: a piece's id is its position in the "vocab" array, so scores and ids stay in
  // step.
  std::vector<double> scores;
  std::optional<std::uint32_t> unk_id;
  double unk_score = 0;
  bool byte_fallback = false;
  ByteTrie trie;
  std::array<std::optional<std::uint32_t>, 256> byte_ids;

  // Finds the split with the highest total score by dynamic programming. best[i] holds the best
  // score for the first i bytes, with the start and id of the last token on that path. With scores
  // a = -1, b = -1 and ab = -3, "ab" first reaches best[2] with -3 as a single piece, then with -1
  // + -1 = -2 through "b", so it splits into "a" and "b".
  TokenizerResult<void> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    const std::size_t n = piece.size();
    struct Best {  // 16 bytes: one per byte of the piece
      double score = -std::numeric_limits<double>::infinity();
      std::uint32_t start = 0;
      std::uint32_t id = 0;  // kUnkNode for an unknown character
    };
    constexpr std::uint32_t kUnkNode = 0xFFFFFFFFu;
    // A long word's lattice is megabytes new to the process on every call.
    std::vector<Best> best;
    reserve_fresh(best, n + 1);
    best.resize(n + 1);
    best[0].score = 0;
    for (std::size_t pos = 0; pos < n;) {
      const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(piece[pos]));
      const std::size_t char_end = std::min(n, pos + len);
      const double base = best[pos].score;
      bool single = false;
      trie.prefixes(piece, pos, [&](std::size_t end, std::uint32_t id) {
        // Noted before the score comparison: `single` asks whether the vocabulary has this
        // character, not whether it wins.
        if (end == char_end) single = true;
        // Only ends on character boundaries are real pieces.
        if (end < n && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) return;
        const double cand = base + scores[id];
        // A tie keeps the candidate found first, which starts further left and so has the longer
        // last token.
        if (cand > best[end].score) best[end] = {cand, static_cast<std::uint32_t>(pos), id};
      });
      // This step keeps every character boundary reachable, so each later `base` is finite and the
      // walk back from n arrives at 0.
      if (!single) {
        const double cand = base + unk_score;
        if (cand > best[char_end].score) best[char_end] = {cand, static_cast<std::uint32_t>(pos), kUnkNode};
      }
      pos = char_end;
    }
    // Back-track the best path, fusing runs of unknown characters.
    struct Node {
      std::size_t start, end;
      std::uint32_t id;
      bool unk;
    };
    std::vector<Node> path;
    for (std::size_t end = n; end > 0;) {
      const Best& b = best[end];
      const bool unk = b.id == kUnkNode || (unk_id && b.id == *unk_id);
      // The walk runs right to left, so path.back() is the neighbour on the right and fusing moves
      // its start left. The model's own unknown token counts as unknown here too.
      if (unk && !path.empty() && path.back().unk) {
        path.back().start = b.start;
      } else {
        path.push_back({b.start, end, b.id, unk});
      }
      end = b.start;
    }
    out.reserve(out.size() + path.size());
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!it->unk) {
        out.push_back({it->id, *vocab.token_ref(it->id), it->start, it->end});
        continue;
      }
      if (byte_fallback) {
        // All or nothing: one byte without an entry sends the whole run to the unknown token. Each
        // byte token carries the span of the run, so a lone "é" gives <0xC3> and <0xA9>, both at
        // [0, 2).
        bool all = true;
        for (std::size_t p = it->start; p < it->end; ++p)
          all = all && byte_ids[static_cast<unsigned char>(piece[p])].has_value();
        if (all) {
          for (std::size_t p = it->start; p < it->end; ++p) {
            const auto b = static_cast<unsigned char>(piece[p]);
            out.push_back({*byte_ids[b], byte_token(b), it->start, it->end});
          }
          continue;
        }
      }
      if (!unk_id) {
        return std::unexpected(
            TokenizerError{TokenizerErrorKind::encode, "", "model.unk_id",
                           "the text has a character outside the vocabulary and the model has no unk_id"});
      }
      // The unknown token keeps the text it stands for.
      out.push_back({*unk_id, std::string(piece.substr(it->start, it->end - it->start)), it->start, it->end});
    }
    return {};
  }
};

TokenizerResult<ModelPtr> parse_unigram(const Json& value, const JsonPath& at) {
  auto m = std::make_unique<Unigram>();
  TAVISCOR_ASSIGN_OR_RETURN(const Json* v, require(value, "vocab", at));
  const JsonPath vat = at.at("vocab");
  TAVISCOR_RETURN_IF_ERROR(require_array(*v, vat));
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  entries.reserve(v->size());
  double min_score = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      return std::unexpected(vat.at(i).invalid("expected [piece, score]"));
    }
    const double score = e[1].get<double>();
    if (!std::isfinite(score)) return std::unexpected(vat.at(i).invalid("score is not finite"));
    std::string piece = e[0].get<std::string>();
    if (piece.empty()) return std::unexpected(vat.at(i).invalid("empty piece"));
    if (!m->vocab.add(piece, static_cast<std::uint32_t>(i))) {
      return std::unexpected(vat.at(i).invalid(fmt::format("piece \"{}\" appears twice", piece)));
    }
    m->scores.push_back(score);
    min_score = std::min(min_score, score);
    entries.emplace_back(std::move(piece), static_cast<std::uint32_t>(i));
  }
  // Every id stays below 0xFFFFFFFF, the value tokenize keeps for an unknown character.
  if (v->size() >= 0xFFFFFFFFull) return std::unexpected(vat.invalid("too many pieces"));
  if (const Json* u = optional_member(value, "unk_id")) {
    TAVISCOR_ASSIGN_OR_RETURN(const std::uint32_t id, as_id(*u, at.at("unk_id")));
    if (id >= v->size()) return std::unexpected(at.at("unk_id").invalid("outside the vocabulary"));
    m->unk_id = id;
  }
  TAVISCOR_ASSIGN_OR_RETURN(m->byte_fallback, get_bool_or(value, "byte_fallback", at, false));
  // Ten below the worst piece, which makes an unknown character dearer than any known one: a
  // lowest score of -12.5 gives -22.5. With no entries `min_score` is still infinite, hence the 0.
  m->unk_score = (entries.empty() ? 0.0 : min_score) - 10.0;
  // Looked up once here, so tokenize can test a byte for fallback without formatting its name.
  for (int b = 0; b < 256; ++b)
    m->byte_ids[static_cast<std::size_t>(b)] = m->vocab.id(byte_token(static_cast<unsigned char>(b)));
  m->trie = ByteTrie(std::move(entries));
  return m;
}

// ---------------------------------------------------------------- BPE

struct Merge {
  // Position in the merge list, where lower is applied earlier; `id` is the token the pair
  // becomes.
  std::uint32_t rank;
  std::uint32_t id;
};

// Merges by the pair of ids they join: open addressing over a power-of-two
// table at most half full, probed linearly. Built once, read without locks.
class MergeTable {
 public:
  // Keeps the first merge of a pair, as the merge list ranks them.
  void emplace(std::uint64_t key, Merge merge) {
    // Growing first keeps at least half the slots unused, which find_slot needs in order to stop.
    // The first insert makes 16 slots; the ninth, with (8 + 1) * 2 = 18, makes 32.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = find_slot(key);
    if (slot.used) return;
    slot = {key, merge, true};
    ++count_;
  }
  const Merge* find(std::uint64_t key) const {
    // An empty table has no slot to probe, and its mask would wrap around to all ones.
    if (slots_.empty()) return nullptr;
    // The cast only shares find_slot, which writes nothing, so concurrent lookups do not
    // interfere. The returned pointer lasts until an insert grows the table.
    const Slot& slot = const_cast<MergeTable*>(this)->find_slot(key);
    return slot.used ? &slot.merge : nullptr;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Merge merge{};
    bool used = false;
  };
  // Returns the slot that holds `key`, or the unused one where it belongs. The multiplication
  // spreads the packed ids over the high bits, and the shift brings those down to where the mask
  // reads.
  Slot& find_slot(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20;; ++i) {
      Slot& slot = slots_[i & mask];
      if (!slot.used || slot.key == key) return slot;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    // emplace counts the entries again as they go into the larger table.
    count_ = 0;
    for (const Slot& slot : old) {
      if (slot.used) emplace(slot.key, slot.merge);
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

class Bpe final : public VocabModel {
 public:
  MergeTable merges;
  std::optional<std::string> unk_token;
  std::string prefix;
  std::string suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::optional<std::uint32_t> unk_id;
  // Ids of the one- and two-byte characters by code point (kNoId when not in
  // the vocabulary): the symbols byte-level texts start from, looked up
  // without hashing. Used when there is no prefix or suffix.
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
  std::vector<std::uint32_t> short_char_ids;

  // Order matters: (1, 2) packs to 0x100000002 and (2, 1) to 0x200000001, so they are separate
  // merges.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }

  // A node of a linked list kept in a vector: `prev` and `next` are indexes, with -1 at the ends.
  // Merging widens the left symbol and marks the right one dead, so indexes held by queued
  // candidates stay valid.
  struct Symbol {
    std::uint32_t id;
    std::size_t start, end;
    std::ptrdiff_t prev, next;
    bool alive;
  };
  // A possible merge with the ids seen when it was queued, so tokenize can tell whether either
  // side has changed since.
  struct Candidate {
    std::uint32_t rank;
    std::size_t left;
    std::uint32_t left_id, right_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  struct Scratch {
    std::vector<Symbol> symbols;
    std::vector<Candidate> queue;
    // A very long word does not keep its memory for the thread's life.
    void release_if_large() {
      constexpr std::size_t kKeep = 1u << 16;
      if (symbols.capacity() > kKeep) std::vector<Symbol>().swap(symbols);
      if (queue.capacity() > kKeep) std::vector<Candidate>().swap(queue);
    }
  };

  // Splits the piece into symbols, normally one per character, then joins adjacent pairs by rank
  // until no listed pair is left. Tokens come out left to right because a merged symbol keeps the
  // index of its left part.
  TokenizerResult<void> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    // With this flag a piece that is itself an entry is returned whole; otherwise the merges still
    // run.
    if (ignore_merges) {
      if (auto id = vocab.id(piece)) {
        out.push_back({*id, std::string(piece), 0, piece.size()});
        return {};
      }
    }
    // Scratch vectors of this thread, kept between calls.
    thread_local Scratch scratch;
    std::vector<Symbol>& sym = scratch.symbols;
    sym.clear();
    reserve_fresh(sym, piece.size());
    std::string text;
    bool last_unk = false;
    for (std::size_t pos = 0; pos < piece.size();) {
      const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(piece[pos]));
      const std::size_t end = std::min(piece.size(), pos + len);
      std::optional<std::uint32_t> id;
      if (len <= 2 && prefix.empty() && suffix.empty()) {
        // Decodes a two-byte character by hand: C3 A9 gives 3 << 6 | 0x29 = 0xE9. Two bytes reach
        // at most 0x7FF, the last index of the table.
        const std::size_t cp = len == 1 ? static_cast<unsigned char>(piece[pos])
                                        : ((static_cast<unsigned char>(piece[pos]) & 0x1Fu) << 6) |
                                              (static_cast<unsigned char>(piece[end - 1]) & 0x3Fu);
        if (short_char_ids[cp] != kNoId) id = short_char_ids[cp];
      } else {
        text.clear();
        // The prefix goes on characters after the first and the suffix on the last one: with the
        // prefix "##" and no suffix, "ab" looks up "a" and "##b".
        if (pos > 0) text.append(prefix);
        text.append(piece.substr(pos, end - pos));
        if (end == piece.size()) text.append(suffix);
        id = vocab.id(text);
      }
      if (id) {
        sym.push_back({*id, pos, end, 0, 0, true});
        last_unk = false;
      } else {
        bool done = false;
        if (byte_fallback) {
          std::vector<std::uint32_t> ids;
          for (std::size_t p = pos; p < end; ++p) {
            auto b = vocab.id(byte_token(static_cast<unsigned char>(piece[p])));
            if (!b) break;
            ids.push_back(*b);
          }
          // Fallback counts only if every byte of the character had an entry. Unlike in Unigram,
          // each byte token covers just its own byte.
          if (ids.size() == end - pos) {
            for (std::size_t k = 0; k < ids.size(); ++k)
              sym.push_back({ids[k], pos + k, pos + k + 1, 0, 0, true});
            done = true;
            last_unk = false;
          }
        }
        // With no unknown id either, the character yields no symbol and its neighbours become
        // adjacent.
        if (!done && unk_id) {
          if (fuse_unk && last_unk) {
            sym.back().end = end;
          } else {
            sym.push_back({*unk_id, pos, end, 0, 0, true});
          }
          last_unk = true;
        }
      }
      pos = end;
    }
    // Links are set once all symbols exist, as fusing and byte fallback make their number differ
    // from that of the characters.
    for (std::size_t i = 0; i < sym.size(); ++i) {
      sym[i].prev = static_cast<std::ptrdiff_t>(i) - 1;
      sym[i].next = i + 1 < sym.size() ? static_cast<std::ptrdiff_t>(i + 1) : -1;
    }
    // A min-heap of the possible merges: lowest rank, then leftmost.
    std::vector<Candidate>& queue = scratch.queue;
    queue.clear();
    // Queues the pair that starts at symbol `l` if the merge list has it. It accepts -1 and the
    // last symbol, so callers need not check for the ends.
    auto consider = [&](std::ptrdiff_t l) {
      if (l < 0) return;
      const std::ptrdiff_t r = sym[static_cast<std::size_t>(l)].next;
      if (r < 0) return;
      const auto a = sym[static_cast<std::size_t>(l)].id;
      const auto b = sym[static_cast<std::size_t>(r)].id;
      if (const Merge* m = merges.find(key(a, b))) {
        queue.push_back({m->rank, static_cast<std::size_t>(l), a, b});
        std::push_heap(queue.begin(), queue.end(), std::greater<>{});
      }
    };
    for (std::size_t i = 0; i + 1 < sym.size(); ++i) consider(static_cast<std::ptrdiff_t>(i));
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), std::greater<>{});
      const Candidate c = queue.back();
      queue.pop_back();
      Symbol& left = sym[c.left];
      // Skips candidates that earlier merges made stale. In "abc", if "bc" merges first, the
      // queued (a, b) still finds "a" unchanged, but its right neighbour is now "bc", so the id
      // test on the right rejects it.
      if (!left.alive || left.id != c.left_id || left.next < 0) continue;
      Symbol& right = sym[static_cast<std::size_t>(left.next)];
      if (right.id != c.right_id) continue;
      // Both ids match those queued, so this lookup finds the same merge and cannot return null.
      left.id = merges.find(key(left.id, right.id))->id;
      left.end = right.end;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0)
        sym[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(c.left);
      // The joined symbol can form new pairs on both sides. `left` is still valid here, since only
      // the queue grows, not the symbols.
      consider(left.prev);
      consider(static_cast<std::ptrdiff_t>(c.left));
    }
    std::size_t alive = 0;
    for (const Symbol& s : sym) alive += s.alive ? 1 : 0;
    out.reserve(out.size() + alive);
    for (const Symbol& s : sym) {
      // The value is the vocabulary's text, so an unknown character shows the unknown token, not
      // the input it covers.
      if (s.alive) out.push_back({s.id, *vocab.token_ref(s.id), s.start, s.end});
    }
    scratch.release_if_large();
    return {};
  }
};

TokenizerResult<std::optional<std::string>> optional_string(const Json& obj, std::string_view key,
                                                            const JsonPath& at) {
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return std::optional<std::string>{};
  TAVISCOR_ASSIGN_OR_RETURN(std::string s, as_string(*v, at.at(key)));
  return std::optional<std::string>{std::move(s)};
}

TokenizerResult<ModelPtr> parse_bpe(const Json& value, const JsonPath& at) {
  auto m = std::make_unique<Bpe>();
  TAVISCOR_ASSIGN_OR_RETURN(m->vocab, read_vocab(value, at));
  TAVISCOR_ASSIGN_OR_RETURN(m->unk_token, optional_string(value, "unk_token", at));
  TAVISCOR_ASSIGN_OR_RETURN(auto prefix, optional_string(value, "continuing_subword_prefix", at));
  TAVISCOR_ASSIGN_OR_RETURN(auto suffix, optional_string(value, "end_of_word_suffix", at));
  m->prefix = prefix.value_or("");
  m->suffix = suffix.value_or("");
  TAVISCOR_ASSIGN_OR_RETURN(m->fuse_unk, get_bool_or(value, "fuse_unk", at, false));
  TAVISCOR_ASSIGN_OR_RETURN(m->byte_fallback, get_bool_or(value, "byte_fallback", at, false));
  TAVISCOR_ASSIGN_OR_RETURN(m->ignore_merges, get_bool_or(value, "ignore_merges", at, false));
  // An unknown token missing from the vocabulary is no error here: `unk_id` stays empty and
  // tokenize goes without it.
  if (m->unk_token) m->unk_id = m->vocab.id(*m->unk_token);
  m->short_char_ids.assign(0x800, Bpe::kNoId);
  for (char32_t cp = 0; cp < 0x800; ++cp) {
    std::string ch;
    common::append_utf8(ch, cp);
    if (auto id = m->vocab.id(ch)) m->short_char_ids[cp] = *id;
  }
  if (const Json* d = optional_member(value, "dropout")) {
    if (!d->is_number() || d->get<double>() < 0.0 || d->get<double>() > 1.0) {
      return std::unexpected(at.at("dropout").invalid("expected a number from 0 to 1"));
    }
    // Dropout only randomises training; encoding stays deterministic.
  }
  const JsonPath mat = at.at("merges");
  const Json* list = optional_member(value, "merges");
  if (list != nullptr) {
    TAVISCOR_RETURN_IF_ERROR(require_array(*list, mat));
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& e = (*list)[i];
      std::string a;
      std::string b;
      if (e.is_string()) {
        // The older form: "a b", split at the one space.
        const std::string s = e.get<std::string>();
        const auto sp = s.find(' ');
        // A second space would leave the split point open; tokens that contain a space need the
        // array form.
        if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
          return std::unexpected(mat.at(i).invalid("expected two tokens separated by one space"));
        }
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
        a = e[0].get<std::string>();
        b = e[1].get<std::string>();
      } else {
        return std::unexpected(mat.at(i).invalid("expected \"a b\" or [\"a\", \"b\"]"));
      }
      const auto ia = m->vocab.id(a);
      const auto ib = m->vocab.id(b);
      if (!ia || !ib) return std::unexpected(mat.at(i).invalid("a merged token is not in the vocabulary"));
      std::string merged = a;
      // The right token's prefix drops out inside the joined one: "##a" and "##b" give "##ab".
      merged.append(!m->prefix.empty() && b.starts_with(m->prefix) ? b.substr(m->prefix.size()) : b);
      const auto im = m->vocab.id(merged);
      if (!im)
        return std::unexpected(mat.at(i).invalid(fmt::format("the merge result is not in the vocabulary")));
      m->merges.emplace(Bpe::key(*ia, *ib), Merge{static_cast<std::uint32_t>(i), *im});
    }
  }
  return m;
}

}  // namespace

// Chooses the parser by "type" or, when that is absent or null, by shape: "merges" means BPE, an
// array "vocab" means Unigram, and the rest is WordPiece. No shape leads to WordLevel, so its
// description must name the type.
TokenizerResult<ModelPtr> parse_model(const Json& value, const JsonPath& at) {
  TAVISCOR_RETURN_IF_ERROR(require_object(value, at));
  std::string type;
  if (const Json* t = optional_member(value, "type")) {
    TAVISCOR_ASSIGN_OR_RETURN(type, as_string(*t, at.at("type")));
  } else if (optional_member(value, "merges") != nullptr) {
    type = "BPE";  // older files name no type
  } else if (const Json* v = optional_member(value, "vocab"); v != nullptr && v->is_array()) {
    type = "Unigram";
  } else {
    type = "WordPiece";
  }
  if (type == "WordPiece") return parse_wordpiece(value, at);
  if (type == "Unigram") return parse_unigram(value, at);
  if (type == "BPE") return parse_bpe(value, at);
  if (type == "WordLevel") return parse_wordlevel(value, at);
  return std::unexpected(at.at("type").unsupported(fmt::format("unknown model \"{}\"", type)));
}

}  // namespace taviscor::core::tokenizer
