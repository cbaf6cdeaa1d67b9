#pragma once

// The texts of the rule benchmark, shared with the rules' answer dump
// (rules_dump.cpp): ordinary mixed traffic, text dense with findings, clean
// text (ASCII, German, ASCII with one umlaut) and hostile inputs, by name;
// and the engine both run them on.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "taviscor/core/core.hpp"

namespace taviscor::bench::rule_texts {

// An engine of the rule pipelines `kinds`; `cores`: how many threads one
// call may spread over (0: every core).
inline std::shared_ptr<const core::Core> engine(const std::vector<std::string>& kinds, int cores = 0) {
  std::vector<core::ModelConfig> configs;
  for (const auto& kind : kinds) {
    core::ModelConfig config;
    config.name = kind;
    config.decoder = kind;
    configs.push_back(config);
  }
  auto loaded = core::Core::load_from_configs(
      configs, cores > 0 ? std::make_shared<core::DetectionPool>(cores) : nullptr);
  if (!loaded) std::abort();
  return *loaded;
}

// `pieces` one after another, round and round, cut to `size` bytes on a
// character's edge.
inline std::string cycled(const std::vector<std::string>& pieces, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < size) out += pieces[i++ % pieces.size()];
  out.resize(size);
  drop_partial_character(out);
  return out;
}

// Ordinary traffic: prose in English and German, JSON, code.
inline std::string mixed_text(std::size_t size) {
  static const std::vector<std::string> pieces = {
      "The quarterly report is attached; please review the figures before Friday's meeting. ",
      "Bitte prüfen Sie die Zahlen bis Freitag. Die Übersicht hängt an, Grüße aus München. ",
      R"({"model":"assistant","messages":[{"role":"user","content":"Summarise this document"}],"max_tokens":256} )",
      "for (const auto& item : items) { total += item.price * item.count; }\n",
      "def handler(event):\n    return {'status': 200, 'body': json.dumps(event)}\n",
      "Contact: support@example.com or +49 30 1234567. Invoice 2024-118 is due.\n",
      "SELECT id, name FROM users WHERE created_at > now() - interval '7 days';\n",
  };
  return cycled(pieces, size);
}

// Text as dense with findings as a pasted customer export: about 3,000
// personal data and key hits per MiB between sentences of prose.
inline std::string dense_text(std::size_t size) {
  static const std::vector<std::string> prose = {
      "The customer called about the invoice and asked for a refund. ",
      "Please forward the details to the billing team today. ",
      "Bitte prüfen Sie die Angaben. ",
      "Meeting notes follow below. ",
  };
  static const std::vector<std::string> hits = {
      "Contact jane.doe@example.com ",
      "phone +49 151 23456789 ",
      "card 4111 1111 1111 1111 ",
      "IBAN DE89 3704 0044 0532 0130 00 ",
      "born 12.03.1980 ",
      "SSN 123-45-6789 ",
      "key sk-proj-abcdefghijklmnopqrstuvwxyz012345 ",
      "token ghp_abcdefghijklmnopqrstuvwxyz0123456789AB ",
      "AKIAABCDEFGHIJKLMNOP ",
      "password=hunter2hunter2 ",
      "10115 Berlin ",
  };
  std::string out;
  out.reserve(size + 256);
  std::size_t i = 0;
  while (out.size() < size) {
    out += prose[i % prose.size()];
    out += hits[i % hits.size()];
    ++i;
  }
  out.resize(size);
  taviscor::bench::drop_partial_character(out);
  return out;
}

// Prose without a single finding; `non_ascii` adds one accented word per
// sentence.
inline std::string clean_text(std::size_t size, bool non_ascii) {
  const std::vector<std::string> pieces = {
      "The quarterly review went well and the team agreed on the plan for the next release. ",
      non_ascii ? "Der Entwurf wurde geprüft, die Änderungen sind übernommen. "
                : "The draft was checked and the changes were accepted by everyone. ",
      "Everyone should read the summary before the meeting on Thursday afternoon. ",
  };
  return cycled(pieces, size);
}

inline std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

inline std::string one_long_line(std::size_t size) {
  std::string out;
  out.reserve(size);
  unsigned state = 12345;
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789=:/-_.";
  while (out.size() < size) {
    state = state * 1103515245U + 12345U;
    out += alphabet[(state >> 16) % alphabet.size()];
  }
  return out;
}

inline const std::string& input(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  constexpr std::size_t kMiB = 1 << 20;
  std::string text;
  const auto size = name.ends_with("_16MiB") ? 16 * kMiB : kMiB;
  if (name == "mixed_1KiB")
    text = mixed_text(1 << 10);
  else if (name == "mixed_64KiB")
    text = mixed_text(64 << 10);
  else if (name == "mixed_1MiB")
    text = mixed_text(kMiB);
  else if (name.starts_with("eval"))
    text = repeated("eval ", size);
  else if (name.starts_with("curl"))
    text = repeated("curl ", size);
  else if (name.starts_with("rm"))
    text = repeated("rm ", size);
  else if (name.starts_with("digits"))
    text = repeated("0123456789", size);
  else if (name.starts_with("line"))
    text = one_long_line(size);
  else if (name.starts_with("umlauts"))
    text = repeated("Grüße übergehe ", size);
  else if (name.starts_with("dense"))
    text = dense_text(size);
  else if (name.starts_with("nohits"))
    text = clean_text(size, false);
  else if (name.starts_with("german"))
    text = clean_text(size, true);
  else if (name.starts_with("oneumlaut")) {
    text = clean_text(size, false);
    text.replace(text.size() / 2, 2, "\xC3\xBC");
  } else
    std::abort();
  return cache.emplace(name, std::move(text)).first->second;
}

inline const std::vector<std::string> kInputs = {
    "mixed_1KiB",   "mixed_64KiB",  "mixed_1MiB",    "eval_1MiB",      "eval_16MiB",     "curl_1MiB",
    "curl_16MiB",   "rm_1MiB",      "rm_16MiB",      "digits_1MiB",    "digits_16MiB",   "line_1MiB",
    "line_16MiB",   "umlauts_1MiB", "umlauts_16MiB", "dense_1MiB",     "dense_16MiB",    "nohits_1MiB",
    "nohits_16MiB", "german_1MiB",  "german_16MiB",  "oneumlaut_1MiB", "oneumlaut_16MiB"};

}  // namespace taviscor::bench::rule_texts
