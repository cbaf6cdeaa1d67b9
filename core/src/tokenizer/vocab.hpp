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
  Vocab() = default;
  // Moves keep the map's nodes, which by_id_ points into; copies would not.
  Vocab(Vocab&&) = default;
  Vocab& operator=(Vocab&&) = default;
  Vocab(const Vocab&) = delete;
  Vocab& operator=(const Vocab&) = delete;

  // False when `token` is already present. An id given twice maps back to
  // its first token.
  bool add(std::string token, std::uint32_t id) {
    if (!ids_.emplace(token, id).second) return false;
    const auto [it, added] = tokens_.emplace(id, std::move(token));
    if (added && id < kDenseIds) {
      if (by_id_.size() <= id) by_id_.resize(id + 1, nullptr);
      by_id_[id] = &it->second;  // nodes of an unordered_map stay where they are
    }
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
  // The token of `id` without copying it; nullptr when there is none.
  const std::string* token_ref(std::uint32_t id) const {
    if (id < by_id_.size()) return by_id_[id];
    const auto it = tokens_.find(id);
    return it == tokens_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<std::uint32_t, std::string> tokens_;
  // Tokens of the ids below kDenseIds, indexed directly.
  static constexpr std::uint32_t kDenseIds = 1u << 22;
  std::vector<const std::string*> by_id_;
};

}  // namespace taviscor::core::tokenizer
