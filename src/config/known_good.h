// The known-good list file, knowngood.txt: ASCII, one SHA-256 per line (64 hexadecimal digits and
// CR LF), oldest first. The list itself lives in RuleStore (rule_store.h).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvantis {

// The list is trimmed back to this many hashes (the newest survive) ...
constexpr size_t kKnownGoodKeep = 50000;
// ... once appends take it past this many.
constexpr size_t kKnownGoodRewriteAbove = 55000;

// What a read of knowngood.txt gave.
struct KnownGoodParse {
  std::unordered_set<std::wstring> set;
  std::vector<std::wstring> order;  // file order, oldest first
  bool rewrite = false;             // a bad or duplicated line: the file should be rewritten
};

// One non-empty line: a valid hash joins the list in lower case; anything else, and a duplicate, is
// skipped and asks for a rewrite.
void parseKnownGoodLine(std::string_view line, int lineNumber, KnownGoodParse& into);

// The content of knowngood.txt for a list of hashes.
std::string formatKnownGoodFile(const std::vector<std::wstring>& order);

}  // namespace corvantis
