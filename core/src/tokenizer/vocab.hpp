#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taviscor::core::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Token text to id and back.
class Vocab {
 public:
  // False when `token` is already present. An id given twice maps back to
  // its first token.
  bool add(std::string token, std::uint32_t id) {
    if (!ids_.emplace(token, id).second) return false;
    tokens_.emplace(id, std::move(token));
    return true;
  }
  std::optional<std::uint32_t> id(std::string_view token) const {
    const auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> token(std::uint32_t id) const {
    const auto it = tokens_.find(id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<std::uint32_t, std::string> tokens_;
};

}  // namespace taviscor::core::tokenizer
