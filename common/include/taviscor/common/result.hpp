#pragma once

// Propagation helpers for std::expected results. g++ 12 has no and_then /
// transform, so a failed step returns early through one of these macros.

#include <expected>
#include <utility>

#define TAVISCOR_CONCAT_INNER(a, b) a##b
#define TAVISCOR_CONCAT(a, b) TAVISCOR_CONCAT_INNER(a, b)

// Evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function.
#define TAVISCOR_RETURN_IF_ERROR(expr)                             \
  do {                                                             \
    auto taviscor_result_ = (expr);                                \
    if (!taviscor_result_) {                                       \
      return std::unexpected(std::move(taviscor_result_).error()); \
    }                                                              \
  } while (false)

// Evaluates `expr`; on failure returns its error, else moves the value into
// `lhs` (a declaration such as `auto x` or an existing variable).
#define TAVISCOR_ASSIGN_OR_RETURN(lhs, expr) \
  TAVISCOR_ASSIGN_OR_RETURN_IMPL(TAVISCOR_CONCAT(taviscor_result_, __LINE__), lhs, expr)
#define TAVISCOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp) {                                          \
    return std::unexpected(std::move(tmp).error());    \
  }                                                    \
  lhs = std::move(*tmp)
