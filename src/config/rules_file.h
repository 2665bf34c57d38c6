// The rule record and the rules.tsv format: decoding whatever an earlier version or an editor left
// (UTF-16, lines damaged by NUL bytes), parsing lines into rules or kept lines, and writing the
// file back as UTF-8 with CR LF.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/atomic_file.h"

namespace corvantis {

// The five lists. Trust, Suspend and Ignore are the program lists; IgnoreChildren and IgnoreTree
// the parent lists. A program stands in at most one list of each family.
enum class ListKind : std::int32_t {
  Trust = 0,
  Suspend = 1,
  Ignore = 2,
  IgnoreChildren = 3,
  IgnoreTree = 4,
};

// One entry of a list. `path` is kept as given and compared by its path key; `sha256` is 64
// lower-case hexadecimal digits (empty only when the file's line had none). `tree` means something
// only on a Trust rule (trusted tree), `kill` only on a Suspend rule (block list).
struct Rule {
  ListKind kind = ListKind::Trust;
  std::wstring path;
  std::wstring sha256;
  std::wstring note;
  bool tree = false;
  bool kill = false;
};

// The word of column 0 ("trust", "suspend", ...); a value outside the enumeration gives "trust".
const wchar_t* ruleFileWord(ListKind kind);
// The parent lists (IgnoreChildren, IgnoreTree) form one family, the others the second.
bool isParentList(ListKind kind);

// "error " and the code as an unsigned decimal number, for every message that carries one.
std::wstring errorCodeText(DWORD code);

// True when the text holds a character below U+0020 (TAB, CR and LF included).
bool hasControlCharacter(const std::wstring& text);
// True when the text is exactly 64 hexadecimal digits; `lowered` gets it in lower case.
bool normalizeSha256(const std::wstring& text, std::wstring& lowered);

// The bytes of rules.tsv turned into UTF-8 text.
struct DecodedRules {
  std::string text;          // UTF-8, lines with NUL bytes left out
  int damagedLines = 0;      // lines left out because they held NUL bytes
  bool utf16 = false;        // the file was UTF-16 (marked or measured)
  std::wstring error;        // not empty: the bytes cannot be read as rules
};
DecodedRules decodeUtf16(const std::string& bytes);

// Rules and kept lines parsed from a text, in file order.
struct ParsedRules {
  std::vector<Rule> rules;
  std::vector<std::string> keptLines;  // UTF-8 without the line end
  int firstKeptLine = 0;               // 1-based line number of the first kept line; 0 when none
};
// One non-empty line (without its line end): a rule, or a kept line when it is not one.
void parseRuleLine(std::string_view line, int lineNumber, ParsedRules& into);
// Splits the decoded text into lines and parses each; the lines that frame the file are skipped.
ParsedRules parseRulesText(std::string_view text);

// The first and last lines of rules.tsv as the program writes it. Older versions wrote no such
// lines; they keep them as lines they do not understand.
inline constexpr FileEnds kRulesFileEnds{
    "# Corvantis rules. Keep the last line \"# end\": a file without it counts as cut short.\r\n", "# end", "\r\n"};

// The content of rules.tsv: the opening line, one line per rule, then the kept lines, then the
// closing line, each ending with CR LF.
std::string formatRulesFile(const std::vector<Rule>& rules, const std::vector<std::string>& keptLines);

// Copies the raw bytes of a damaged rules.tsv beside it under the first free name of
// "rules.tsv.damaged", "rules.tsv.damaged-2" ... "-100"; a name already holding the same bytes is
// reused. `name` receives the name tried last. Returns a Windows error code (80 when all names
// are taken by other content).
DWORD setDamagedAside(const std::wstring& folder, const std::string& bytes, int retries, std::wstring& name);

}  // namespace corvantis
