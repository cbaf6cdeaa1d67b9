#include "heuristics/boundary_text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <tbb/blocked_range.h>
#include <tbb/collaborative_call_once.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {

namespace {

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Buffers of finished marked copies, kept for the next texts so that a long
// text does not pay for fresh pages on every call. A few of them, up to a
// total size; larger ones are released.
class SpareBuffers {
 public:
  static SpareBuffers& instance() {
    static auto* spares = new SpareBuffers();  // lives until the process ends
    return *spares;
  }

  std::string take() {
    const std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string out = std::move(spares_.back());
    spares_.pop_back();
    kept_bytes_ -= out.capacity();
    return out;
  }

  void give(std::string buffer) {
    if (buffer.capacity() == 0) return;
    const std::lock_guard lock(mutex_);
    if (spares_.size() >= kMaxSpares || kept_bytes_ + buffer.capacity() > kMaxKeptBytes) return;
    buffer.clear();
    kept_bytes_ += buffer.capacity();
    spares_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kMaxSpares = 16;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;
  std::mutex mutex_;
  std::vector<std::string> spares_;
  std::size_t kept_bytes_ = 0;
};

std::size_t line_feeds(const char* data, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < size; ++k) count += data[k] == kMarkerByte;
  return count;
}

}  // namespace

BoundaryText::~BoundaryText() { SpareBuffers::instance().give(std::move(marked_)); }

namespace {

const std::array<bool, 128>& ascii_word_table() {
  static const auto table = [] {
    std::array<bool, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = common::is_word_char(c);
    return out;
  }();
  return table;
}

// What an ASCII byte becomes in the copy: itself, or its stand-in.
const std::array<char, 128>& ascii_copy_table() {
  static const auto table = [] {
    std::array<char, 128> out{};
    for (std::size_t c = 0; c < 128; ++c) out[c] = static_cast<char>(c);
    out['\n'] = kLineFeedStandIn;
    for (const char c : {'\x01', '\x02', '\x03'}) out[static_cast<unsigned char>(c)] = kControlStandIn;
    return out;
  }();
  return table;
}

// Writes the marked form of text[begin, end) to `dst` and returns the end of
// what it wrote: a marker before every character whose word class differs
// from the one before it (`previous_word` for the character before `begin`),
// and the stand-ins. `begin` must be where a character starts.
char* mark_range(std::string_view text, std::size_t begin, std::size_t end, bool& previous_word, char* dst) {
  const auto& ascii_word = ascii_word_table();
  const auto& ascii_copy = ascii_copy_table();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  bool previous = previous_word;
  std::size_t i = begin;
  while (i < end) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      // The class changes every few characters in prose, too often and too
      // irregularly for a branch: the marker is always written and kept
      // only where the class changes.
      const bool word = ascii_word[byte];
      *dst = kMarkerByte;
      dst += word != previous ? 1 : 0;
      previous = word;
      *dst++ = ascii_copy[byte];
      ++i;
      continue;
    }
    const auto decoded = common::decode_utf8_multibyte(text, i);
    const bool word = decoded.valid && common::is_word_char(decoded.code_point);
    if (word != previous) {
      *dst++ = kMarkerByte;
      previous = word;
    }
    std::memcpy(dst, text.data() + i, decoded.length);
    dst += decoded.length;
    i += decoded.length;
  }
  previous_word = previous;
  return dst;
}

}  // namespace

// The copy is made in chunks at once. A chunk starts right after an ASCII
// byte: the decoder reads an ASCII byte as a character of its own and never
// as part of another, so a walk from the start reaches that position as a
// character start too, and the character before it, that ASCII byte, gives
// the word class the marks of the chunk start from. Each chunk writes to its
// own share of the buffer (at most two bytes for each byte of the text: a
// character and the marker before it), and the shares are then moved
// together in order (each moves down, never over a share still to move).
BoundaryText BoundaryText::mark(std::string_view text, std::size_t chunk_bytes) {
  BoundaryText out;
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  std::vector<std::size_t> starts{0};
  for (std::size_t at = chunk_bytes; at < text.size(); at += chunk_bytes) {
    std::size_t start = std::max(at, starts.back() + 1);
    while (start < text.size() && static_cast<unsigned char>(text[start - 1]) >= 0x80) ++start;
    if (start >= text.size()) break;
    starts.push_back(start);
  }
  starts.push_back(text.size());
  const std::size_t chunks = starts.size() - 1;
  // At most two bytes for each byte of the text (a character and the marker
  // before it), the start byte and the marker at the end.
  const std::size_t most = 2 * text.size() + 2;
  const auto word_before = [&](std::size_t begin) {
    return begin > 0 && ascii_word_table()[static_cast<unsigned char>(text[begin - 1])];
  };
  out.marked_ = SpareBuffers::instance().take();
  if (chunks == 1) {
    out.marked_.resize_and_overwrite(most, [&](char* base, std::size_t) {
      bool previous_word = false;
      base[0] = kStartByte;
      char* end = mark_range(text, 0, text.size(), previous_word, base + 1);
      if (previous_word) *end++ = kMarkerByte;
      return static_cast<std::size_t>(end - base);
    });
  } else {
    // Each chunk writes its share of a staging buffer, then the shares are
    // copied next to each other, each to where the lengths before it put it.
    // Isolated: a thread waiting here for the chunks may only take up more
    // chunks, never other work that could ask for this very copy.
    std::string staging = SpareBuffers::instance().take();
    staging.resize_and_overwrite(most, [](char*, std::size_t size) { return size; });
    std::vector<std::size_t> lengths(chunks);
    bool last_word = false;  // the word class of the text's last character
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
        bool previous_word = word_before(starts[k]);
        char* const share = staging.data() + 2 * starts[k];
        lengths[k] = static_cast<std::size_t>(
            mark_range(text, starts[k], starts[k + 1], previous_word, share) - share);
        if (k + 1 == chunks) last_word = previous_word;
      });
    });
    std::vector<std::size_t> offsets(chunks);
    std::size_t size = 1;  // the start byte
    for (std::size_t k = 0; k < chunks; ++k) {
      offsets[k] = size;
      size += lengths[k];
    }
    if (last_word) ++size;
    out.marked_.resize_and_overwrite(size, [&](char* base, std::size_t) {
      base[0] = kStartByte;
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
          std::memcpy(base + offsets[k], staging.data() + 2 * starts[k], lengths[k]);
        });
      });
      if (last_word) base[size - 1] = kMarkerByte;
      return size;
    });
    SpareBuffers::instance().give(std::move(staging));
  }
  char* const base = out.marked_.data();
  // Markers per block, counted at once in runs of blocks; then summed.
  const std::size_t blocks = out.marked_.size() / kBlock + 1;
  out.markers_before_.assign(blocks, 0);
  const auto count_blocks = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t block = range.begin(); block != range.end(); ++block) {
      const std::size_t begin = block * kBlock;
      if (begin < out.marked_.size() && block + 1 < blocks) {
        out.markers_before_[block + 1] =
            line_feeds(base + begin, std::min(kBlock, out.marked_.size() - begin));
      }
    }
  };
  if (chunks == 1) {
    count_blocks(tbb::blocked_range<std::size_t>(0, blocks));
  } else {
    tbb::this_task_arena::isolate([&] {
      const std::size_t grain = std::max<std::size_t>(chunk_bytes / kBlock, 1);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, grain), count_blocks);
    });
  }
  for (std::size_t block = 1; block < blocks; ++block)
    out.markers_before_[block] += out.markers_before_[block - 1];
  return out;
}

std::size_t BoundaryText::original_offset(std::size_t marked_offset) const {
  if (marked_offset == 0) return 0;
  const std::size_t block = marked_offset / kBlock;
  const std::size_t begin = block * kBlock;
  const std::size_t before =
      markers_before_[block] + line_feeds(marked_.data() + begin, marked_offset - begin);
  return marked_offset - before - 1;  // the markers and the start byte
}

ScanText::ScanText(std::string_view text) : text_(text), ascii_(all_ascii(text)) {}

const BoundaryText& ScanText::marked() const {
  // The threads that wait for the copy help make it (its chunks); a plain
  // once flag would leave them idle while the one that makes it waits for
  // free threads.
  tbb::collaborative_call_once(marked_once_, [&] { marked_ = BoundaryText::mark(text_); });
  return *marked_;
}

}  // namespace taviscor::core::heuristics
