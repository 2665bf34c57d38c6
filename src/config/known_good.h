// The known-good list file, knowngood.txt: ASCII, one SHA-256 per line (64 hexadecimal digits and
// CR LF), oldest first, framed by an opening and a closing line when written whole; new hashes are
// appended after the closing line. The list itself lives in RuleStore (rule_store.h).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/atomic_file.h"

namespace corvantis {

inline constexpr FileEnds kKnownGoodFileEnds{
    "# Corvantis known-good hashes. Keep the line \"# end\": a file without it counts as cut short.\r\n", "# end",
    "\r\n"};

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

// One non-empty line: a valid hash joins the list in lower case; a line that frames the file is
// skipped; anything else, and a duplicate, is skipped and asks for a rewrite.
void parseKnownGoodLine(std::string_view line, int lineNumber, KnownGoodParse& into);

// The content of knowngood.txt for a list of hashes, framed.
std::string formatKnownGoodFile(const std::vector<std::wstring>& order);

}  // namespace corvantis
