/*
 * Turns a fixture name into parsed JSON by building its path under the source tree, reading the
 * bytes and parsing them, then compares an encoding with one golden case from it.
 */
#pragma once

// Shared by the tokenizer tests: the fixture folder and golden-vector reading.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taviscor/core/tokenizer/tokenizer.hpp"

namespace taviscor::core::tokenizer::test_support {

inline std::string fixture_path(const std::string& file) {
  return std::string(TAVISCOR_SOURCE_DIR) + "/core/tests/fixtures/tokenizer/" + file;
}

inline std::string read_text(const std::string& path) {
  // Binary mode keeps line endings as stored. A file that cannot be opened yields an empty string,
  // which then makes the parse in read_fixture throw.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline nlohmann::json read_fixture(const std::string& file) {
  return nlohmann::json::parse(read_text(fixture_path(file)));
}

inline std::vector<std::pair<std::size_t, std::size_t>> offsets_of(const nlohmann::json& list) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // Each entry is a two-element array, so [0,5] becomes the pair (0, 5).
  for (const auto& o : list) out.emplace_back(o[0].get<std::size_t>(), o[1].get<std::size_t>());
  return out;
}

// Tokens, ids and byte offsets of `enc` against one golden case.
inline void expect_golden(const Encoding& enc, const nlohmann::json& c) {
  EXPECT_EQ(enc.tokens, c["tokens"].get<std::vector<std::string>>());
  EXPECT_EQ(enc.ids, c["ids"].get<std::vector<std::uint32_t>>());
  EXPECT_EQ(enc.offsets, offsets_of(c["offsets"]));
}

}  // namespace taviscor::core::tokenizer::test_support
