#pragma once

// The texts the rule patterns run over: the audit's own text, and its
// marked copy with a marker at every Unicode word boundary (pattern.hpp says
// why).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/collaborative_call_once.h>

namespace taviscor::core::heuristics {

// The marked copy: a start byte, then the text with a marker at every
// Unicode word boundary. The text's own line feeds and the three control
// bytes the copy uses are replaced by stand-ins.
inline constexpr char kMarkerByte = '\n';
// Stands in for a line feed of the text.
inline constexpr char kLineFeedStandIn = '\x01';
// First byte of the copy, so that "^" at its start is no boundary. No atom
// matches it.
inline constexpr char kStartByte = '\x03';
// Stands in for U+0001 to U+0003 of the text: like them a control character
// that no rule names, so every pattern treats them alike.
inline constexpr char kControlStandIn = '\x02';

// A text with the marker inserted at every Unicode word boundary.
class BoundaryText {
 public:
  static constexpr std::string_view kStart = "\x03";
  static constexpr std::string_view kMarker = "\n";

  // Texts longer than `chunk_bytes` are marked in chunks of about that size
  // at once.
  static constexpr std::size_t kMarkChunkBytes = 128 << 10;
  [[nodiscard]] static BoundaryText mark(std::string_view text, std::size_t chunk_bytes = kMarkChunkBytes);

  BoundaryText() = default;
  BoundaryText(BoundaryText&&) noexcept = default;
  BoundaryText& operator=(BoundaryText&&) noexcept = default;
  // Hands its buffers back for the next text.
  ~BoundaryText();

  [[nodiscard]] std::string_view text() const { return marked_; }
  // The offset in the original text of a marked offset; a marker maps to the
  // boundary it stands for.
  [[nodiscard]] std::size_t original_offset(std::size_t marked_offset) const;
  // True when a marker starts at `marked_offset`.
  [[nodiscard]] bool marker_at(std::size_t marked_offset) const {
    return marked_offset < marked_.size() && marked_[marked_offset] == kMarker[0];
  }

  // Markers are counted in blocks of this many bytes of the marked text.
  static constexpr std::size_t kBlock = 64;

 private:
  std::string marked_;
  // The number of markers before each block: the only line feeds of the
  // marked text are markers, so the rest of a block is counted on demand.
  std::vector<std::size_t> markers_before_;
};

// The text of one audit as the patterns need it. The marked copy is built on
// first use, once, by whichever thread needs it first; one ScanText may serve
// every rule pipeline of one engine call at the same time.
class ScanText {
 public:
  explicit ScanText(std::string_view text);
  ScanText(const ScanText&) = delete;
  ScanText& operator=(const ScanText&) = delete;

  [[nodiscard]] std::string_view original() const { return text_; }
  [[nodiscard]] bool ascii() const { return ascii_; }
  [[nodiscard]] const BoundaryText& marked() const;

 private:
  std::string_view text_;
  bool ascii_;
  mutable tbb::collaborative_once_flag marked_once_;
  mutable std::optional<BoundaryText> marked_;
};

}  // namespace taviscor::core::heuristics
