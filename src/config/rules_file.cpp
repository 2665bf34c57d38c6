/*
 * Turns the raw bytes of rules.tsv into rules and turns rules back into file text. On the way in,
 * decodeUtf16 produces UTF-8 text without the damaged lines, and parseRulesText hands each line to
 * parseRuleLine, which makes it a rule or a kept line. On the way out, formatRulesFile writes both
 * kinds, so a line that is not understood survives a load followed by a save. setDamagedAside
 * stores a copy of the raw bytes. The functions share no changing state; results travel in the
 * returned structs and reference arguments.
 */
#include "config/rules_file.h"

#include "config/atomic_file.h"
#include "core/text.h"

namespace corvantis {

namespace {

struct KindWord {
  ListKind kind;
  const wchar_t* word;
};

// Reading and writing both search this table, so a word written for a kind is read back as that
// kind. The comparison is exact: "Trust" with a capital matches nothing, and its line becomes a
// kept line.
constexpr KindWord kKindWords[] = {
    {ListKind::Trust, L"trust"},
    {ListKind::Suspend, L"suspend"},
    {ListKind::Ignore, L"ignore"},
    {ListKind::IgnoreChildren, L"ignorechildren"},
    {ListKind::IgnoreTree, L"ignoretree"},
};

bool kindOfWord(const std::wstring& word, ListKind& kind) {
  for (const KindWord& entry : kKindWords) {
    if (word == entry.word) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

bool isHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Wide text with NUL code units to UTF-8, each NUL becoming one zero byte, so the line filter
// below can see where the damage is.
std::string utf16ToUtf8KeepingNuls(const std::wstring& wide) {
  std::string out;
  size_t start = 0;
  // The bound includes wide.size() because a text ending in NUL leaves start there; that last pass
  // finds nothing more and breaks.
  while (start <= wide.size()) {
    size_t nul = wide.find(L'\0', start);
    size_t end = nul == std::wstring::npos ? wide.size() : nul;
    if (end > start) out += toUtf8(wide.substr(start, end - start));
    if (nul == std::wstring::npos) break;
    out.push_back('\0');
    start = nul + 1;
  }
  return out;
}

// Leaves out every line (up to and including its LF) that holds a zero byte.
std::string dropDamagedLines(const std::string& text, int& damaged) {
  damaged = 0;
  if (text.find('\0') == std::string::npos) return text;
  std::string kept;
  kept.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // The LF belongs to the line it ends, so "a\n", "\0b\n", "c" gives "a\nc" and one damaged
    // line.
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string_view line(text.data() + start, end - start);
    if (line.find('\0') != std::string_view::npos)
      ++damaged;
    else
      kept.append(line);
    start = end;
  }
  return kept;
}

enum class Utf16Order { None, Little, Big };

// A byte-order mark decides at once and is skipped, even when the length is odd; decodeUtf16
// reports that case.
Utf16Order measureUtf16(const std::string& bytes, size_t& skip) {
  skip = 0;
  if (bytes.size() >= 2) {
    unsigned char b0 = static_cast<unsigned char>(bytes[0]);
    unsigned char b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      skip = 2;
      return Utf16Order::Little;
    }
    if (b0 == 0xFE && b1 == 0xFF) {
      skip = 2;
      return Utf16Order::Big;
    }
  }
  if (bytes.size() < 4 || bytes.size() % 2 != 0) return Utf16Order::None;
  // Text in UTF-16 without a byte-order mark: mostly ASCII shows as zero bytes on one side.
  std::uint64_t evenZeros = 0;
  std::uint64_t oddZeros = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    if (i % 2 == 0)
      ++evenZeros;
    else
      ++oddZeros;
  }
  // n counts 16-bit units. ASCII in little-endian order has its zero bytes at odd offsets, so with
  // 100 units at least 60 odd zeros and at most 2 even ones mean Little. A few stray NULs in UTF-8
  // text stay below the 60 percent and remain None.
  const std::uint64_t n = bytes.size() / 2;
  if (oddZeros * 10 >= 6 * n && evenZeros * 100 <= 2 * n) return Utf16Order::Little;
  if (evenZeros * 10 >= 6 * n && oddZeros * 100 <= 2 * n) return Utf16Order::Big;
  return Utf16Order::None;
}

}  // namespace

const wchar_t* ruleFileWord(ListKind kind) {
  for (const KindWord& entry : kKindWords)
    if (entry.kind == kind) return entry.word;
  return L"trust";
}

bool isParentList(ListKind kind) { return kind == ListKind::IgnoreChildren || kind == ListKind::IgnoreTree; }

std::wstring errorCodeText(DWORD code) { return L"error " + std::to_wstring(static_cast<unsigned long>(code)); }

bool hasControlCharacter(const std::wstring& text) {
  for (wchar_t c : text)
    if (c < 0x20) return true;
  return false;
}

bool normalizeSha256(const std::wstring& text, std::wstring& lowered) {
  if (text.size() != 64) return false;
  // Works on a copy, so `lowered` stays untouched when a later character fails the check.
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (!isHexDigit(c)) return false;
    if (c >= L'A' && c <= L'F') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  lowered = std::move(out);
  return true;
}

DecodedRules decodeUtf16(const std::string& bytes) {
  DecodedRules result;
  size_t skip = 0;
  Utf16Order order = measureUtf16(bytes, skip);
  std::string text;
  if (order == Utf16Order::None) {
    text = bytes;
  } else {
    result.utf16 = true;
    // Only marked text gets here with an odd length, since unmarked text of odd length is measured
    // as None.
    if (bytes.size() % 2 != 0) {
      result.error = L"rules.tsv is UTF-16 text that ends in half a character (the file was cut short)";
      return result;
    }
    std::wstring wide;
    wide.reserve((bytes.size() - skip) / 2);
    for (size_t i = skip; i + 1 < bytes.size(); i += 2) {
      unsigned char a = static_cast<unsigned char>(bytes[i]);
      unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
      unsigned unit = order == Utf16Order::Little ? (a | (b << 8)) : ((a << 8) | b);
      wide.push_back(static_cast<wchar_t>(unit));
    }
    text = utf16ToUtf8KeepingNuls(wide);
  }
  result.text = dropDamagedLines(text, result.damagedLines);
  return result;
}

void parseRuleLine(std::string_view line, int lineNumber, ParsedRules& into) {
  const std::vector<std::wstring> fields = split(fromUtf8(std::string(line)), L'\t');
  Rule rule;
  // The size test stands before fields[3] so that a short line is never indexed past its end.
  // Column 2 is not read.
  bool isRule = kindOfWord(fields[0], rule.kind) && fields.size() >= 4 && !fields[3].empty();
  // An empty hash is accepted, but a malformed one turns the whole line into a kept line.
  if (isRule && !fields[1].empty()) isRule = normalizeSha256(fields[1], rule.sha256);
  if (!isRule) {
    if (into.keptLines.empty()) into.firstKeptLine = lineNumber;
    // Keeps the line's own bytes, not the converted fields, so saving writes them back unchanged.
    into.keptLines.emplace_back(line);
    return;
  }
  rule.path = fields[3];
  if (fields.size() >= 5) rule.note = fields[4];
  if (fields.size() >= 6) {
    // A marker counts only on its own kind: "kill" on a trust line sets neither flag.
    rule.tree = rule.kind == ListKind::Trust && fields[5] == L"tree";
    rule.kill = rule.kind == ListKind::Suspend && fields[5] == L"kill";
  }
  into.rules.push_back(std::move(rule));
}

ParsedRules parseRulesText(std::string_view text) {
  ParsedRules parsed;
  forEachTextLine(text, [&parsed](std::string_view line, int number) {
    // Framing lines must not become kept lines, or each save would write them again inside the new
    // frame.
    if (!isFileEndsLine(line, kRulesFileEnds)) parseRuleLine(line, number, parsed);
  });
  return parsed;
}

std::string formatRulesFile(const std::vector<Rule>& rules, const std::vector<std::string>& keptLines) {
  std::string out;
  for (const Rule& rule : rules) {
    std::wstring line = ruleFileWord(rule.kind);
    line += L'\t';
    line += rule.sha256;
    // Two tabs leave column 2 empty, which puts the path in column 3, where parseRuleLine looks
    // for it. Nothing is escaped, so path and note must hold no tab or line break.
    line += L"\t\t";
    line += rule.path;
    line += L'\t';
    // Written even when empty, so that a marker after it lands in column 5.
    line += rule.note;
    if (rule.tree)
      line += L"\ttree";
    else if (rule.kill)
      line += L"\tkill";
    out += toUtf8(line);
    out += "\r\n";
  }
  for (const std::string& kept : keptLines) {
    out += kept;
    out += "\r\n";
  }
  // The opening comes first, so no kept line can begin the file with bytes that the next load
  // would take for a byte-order mark.
  return framedFileText(kRulesFileEnds, out);
}

DWORD setDamagedAside(const std::wstring& folder, const std::string& bytes, int retries, std::wstring& name) {
  for (int i = 1; i <= 100; ++i) {
    name = i == 1 ? std::wstring(L"rules.tsv.damaged") : L"rules.tsv.damaged-" + std::to_wstring(i);
    const std::wstring path = folder + L"\\" + name;
    std::string existing;
    DWORD error = readWholeFile(path, existing);
    // Only a name known to be absent is written to. Any other read error moves on to the next
    // name, so a file that could not be read is not overwritten.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return writeFileReplacing(path, bytes, retries);
    // Setting the same damaged content aside again therefore adds no further copy.
    if (error == 0 && existing == bytes) return 0;
  }
  return ERROR_FILE_EXISTS;
}

}  // namespace corvantis
