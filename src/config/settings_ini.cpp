/*
 * Carries settings between the bytes of settings.ini, a line-by-line document and the Settings
 * record. On the way in, decodeText and parseIni build the entries, and Config::parse reads them
 * by section and key through a Reader, with a default for what is missing. On the way out,
 * Config::render lists the values as items, IniDocument::put places them among the existing lines,
 * and toBytes or toFramedBytes encodes the result. Lines that are neither header nor key stay in
 * the document as text, so comments survive a save. Section and key names match without regard to
 * case, and the first of several equal keys counts.
 */
#include "config/settings_ini.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "config/config.h"
#include "config/program_groups.h"
#include "config/secret_text.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Counts the characters of the value alone; the key name and "=" come on top.
constexpr std::size_t kListChunkLimit = 3800;
// Warnings quote at most this many characters of a bad value.
constexpr std::size_t kMessageValueLength = 40;

// The four characters the file format trims: blank, tab, CR, LF (not all of iswspace).
bool isIniBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring trimIni(const std::wstring& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isIniBlank(text[begin])) ++begin;
  while (end > begin && isIniBlank(text[end - 1])) --end;
  // For an all-blank text both positions meet at its end, and substr gives an empty string.
  return text.substr(begin, end - begin);
}

bool isQuote(wchar_t c) { return c == L'"' || c == L'\''; }

// At least two characters with the same double or single quote at both ends.
bool hasOuterQuotes(const std::wstring& text) {
  return text.size() >= 2 && text.front() == text.back() && isQuote(text.front());
}

// Single quotes do not count here, unlike in hasOuterQuotes: list pieces are often paths, and an
// apostrophe is a legal character in a Windows file name.
bool isDoubleQuoted(const std::wstring& text) {
  return text.size() >= 2 && text.front() == L'"' && text.back() == L'"';
}

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int hexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// MultiByteToWideChar over the whole text; false when the conversion fails (with strict set, on
// any invalid sequence).
bool convertFrom(UINT codePage, DWORD flags, const char* data, std::size_t size, std::wstring& out) {
  out.clear();
  // MultiByteToWideChar reports an empty input as an error, while an empty file is fine, so it is
  // answered before the call.
  if (size == 0) return true;
  // The API takes the length as an int; a larger size would turn negative or wrap in the cast.
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  // The first call has no buffer and only returns the length needed; the second one, into the
  // resized text, does the work.
  int chars = MultiByteToWideChar(codePage, flags, data, static_cast<int>(size), nullptr, 0);
  if (chars <= 0) return false;
  out.resize(static_cast<std::size_t>(chars));
  chars = MultiByteToWideChar(codePage, flags, data, static_cast<int>(size), out.data(), chars);
  if (chars <= 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(chars));
  return true;
}

// A number as the file writes it: optional sign, then digits up to the first non-digit.
bool readNumberText(const std::wstring& text, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed whichever it is, and only "-" sets the flag. A sign with no digit behind
  // it is not a number.
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  if (i >= text.size() || !isDigit(text[i])) return false;
  long long number = 0;
  while (i < text.size() && isDigit(text[i]) && number < 4000000000LL) number = number * 10 + (text[i++] - L'0');
  // The loop stops once the number reaches 4000000000, so it stays far inside 64 bits, and what is
  // too large is capped here. "99999999999" gives 2147483647 and "-99999999999" gives -2147483647,
  // while "12abc" gives 12.
  if (number > INT_MAX) number = INT_MAX;
  out = static_cast<std::int32_t>(negative ? -number : number);
  return true;
}

// The bar is not escaped inside an entry, so an entry must not contain one: readList would split
// it in two.
std::wstring joinBar(const std::vector<std::wstring>& list) {
  std::wstring text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += L'|';
    text += list[i];
  }
  return text;
}

std::wstring keyLine(const std::wstring& key, const std::wstring& raw) { return key + L"=" + raw; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Continuation keys

std::wstring continuationKey(const std::wstring& key, std::int32_t n) {
  // The first part of a list keeps the plain key and numbering starts at 2: "Excluded",
  // "Excluded.2", "Excluded.3".
  return n < 2 ? key : key + L"." + std::to_wstring(n);
}

// The reverse of continuationKey: "Excluded.3" gives 3 for the key "Excluded". The plain key,
// "Excluded.1" and names with anything but digits after the dot give 0, which callers take as "not
// a continuation".
std::int32_t continuationIndex(const std::wstring& name, const std::wstring& key) {
  // The length test must stay first: it ensures that the character at key.size() exists and that
  // something follows it.
  if (name.size() <= key.size() + 1 || !startsWithNoCase(name, key) || name[key.size()] != L'.') return 0;
  std::int32_t number = 0;
  for (std::size_t i = key.size() + 1; i < name.size(); ++i) {
    // Checking the size before multiplying keeps the number at 1000009 or below, so a long row of
    // digits cannot overflow it.
    if (!isDigit(name[i]) || number > 100000) return 0;
    number = number * 10 + (name[i] - L'0');
  }
  return number > 100000 || number < 2 ? 0 : number;
}

// ---------------------------------------------------------------------------------------------
// The document

namespace {
// Lines are split at the newline, so no parsed name contains one, and it keeps section "a" with
// key "bc" apart from section "ab" with key "c".
std::wstring indexKey(const std::wstring& section, const std::wstring& key) { return toLower(section + L"\n" + key); }
}  // namespace

const IniEntry* IniDocument::find(const std::wstring& section, const std::wstring& key) const {
  // The index is rebuilt on demand and compared with the document by line count alone. Code that
  // changes entries but leaves their number the same must make the index stale itself.
  if (indexedEntries_ != entries.size()) {
    firstKeyLines_.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // try_emplace keeps the position found first, so the first of several equal keys wins here,
      // just as set keeps the first line and drops the later ones.
      if (entries[i].type == kIniKeyLine) firstKeyLines_.try_emplace(indexKey(entries[i].section, entries[i].key), i);
    }
    indexedEntries_ = entries.size();
  }
  const auto found = firstKeyLines_.find(indexKey(section, key));
  // The pointer leads into the entries vector, so it must not be used after the document has
  // changed.
  return found == firstKeyLines_.end() ? nullptr : &entries[found->second];
}

bool IniDocument::hasKey(const std::wstring& section, const std::wstring& key) const {
  return find(section, key) != nullptr;
}

std::vector<std::wstring> IniDocument::keysOf(const std::wstring& section) const {
  std::vector<std::wstring> keys;
  for (const IniEntry& entry : entries) {
    // Names come in file order and as written there; a key that stands twice is listed twice.
    if (entry.type == kIniKeyLine && equalsNoCase(entry.section, section)) keys.push_back(entry.key);
  }
  return keys;
}

void IniDocument::set(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  IniEntry fresh;
  fresh.type = kIniKeyLine;
  fresh.key = key;
  fresh.value = value;
  // parseIni trims blanks and removes one pair of outer quotes, so a value that has either at its
  // ends gets an extra pair to come back unchanged. A value that is itself quoted is written with
  // two quotes at each end, of which one is removed on reading.
  bool quote = !value.empty() && (value.front() == L' ' || value.front() == L'\t' || value.back() == L' ' ||
                                   value.back() == L'\t' || hasOuterQuotes(value));
  fresh.raw = quote ? L"\"" + value + L"\"" : value;
  fresh.line = keyLine(key, fresh.raw);

  touched();
  // One pass finds the key's first line and where a new key would go; later duplicates are
  // dropped together afterwards, so a file of many repeated sections costs no more than its size.
  const std::size_t none = entries.size();
  std::size_t target = none;  // none yet
  std::size_t anchor = none;  // where a new key goes after
  bool sawKeyLine = false;
  bool duplicates = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IniEntry& entry = entries[i];
    if (entry.type == kIniOther || !equalsNoCase(entry.section, section)) continue;
    if (entry.type == kIniKeyLine && equalsNoCase(entry.key, key)) {
      if (target == none) {
        target = i;
      } else {
        duplicates = true;
      }
      continue;
    }
    if (target == none) {
      // A new key goes behind the section's last key line, even when the section is split over
      // several headers. The first header serves only while no key line has been seen.
      if (entry.type == kIniKeyLine) {
        anchor = i;
        sawKeyLine = true;
      } else if (!sawKeyLine && anchor == none) {
        anchor = i;  // the section's first header
      }
    }
  }
  if (duplicates) {
    std::size_t index = 0;
    // The counter is captured by reference, so it runs on even if the algorithm copies the lambda.
    // Only lines behind the target go, which keeps target a valid index for the replacement below.
    std::erase_if(entries, [&](const IniEntry& entry) {
      const std::size_t at = index++;
      return at > target && entry.type == kIniKeyLine && equalsNoCase(entry.section, section) &&
             equalsNoCase(entry.key, key);
    });
  }

  if (target < entries.size()) {
    // The section keeps the spelling the file uses, while the key takes the caller's.
    fresh.section = entries[target].section;
    entries[target] = std::move(fresh);
  } else if (anchor < entries.size()) {
    fresh.section = entries[anchor].section;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(anchor) + 1, std::move(fresh));
  } else {
    // Reached when the section has neither a header nor a key line: both target and anchor still
    // equal the number of entries, so header and key go to the end.
    IniEntry header;
    header.type = kIniHeader;
    header.section = section;
    header.line = L"[" + section + L"]";
    entries.push_back(std::move(header));
    fresh.section = section;
    entries.push_back(std::move(fresh));
  }
}

void IniDocument::removeKey(const std::wstring& section, const std::wstring& key) {
  touched();
  // Takes out repeated lines of the key as well; the section's header stays even when it has no
  // key left.
  std::erase_if(entries, [&](const IniEntry& e) {
    return e.type == kIniKeyLine && equalsNoCase(e.section, section) && equalsNoCase(e.key, key);
  });
}

void IniDocument::removeSection(const std::wstring& section) {
  touched();
  // Headers and keys go from every place where the section occurs, but comments and blank lines
  // inside it remain.
  std::erase_if(entries, [&](const IniEntry& e) { return e.type != kIniOther && equalsNoCase(e.section, section); });
}

void IniDocument::put(const IniItem& item) {
  if (item.wholeSection) {
    // Clearing first removes numbered keys of a longer earlier state, such as Name3 after three
    // sets became two. An item without pairs therefore deletes the section.
    removeSection(item.section);
    for (const auto& [key, value] : item.pairs) set(item.section, key, value);
    return;
  }
  if (!item.list) {
    set(item.section, item.key, item.value);
    return;
  }
  // Long lists go over continuation keys so no line grows past what INI readers handle.
  std::vector<std::wstring> chunks;
  for (const std::wstring& piece : split(item.value, L'|')) {
    // Pieces are never cut. With pieces of 2000, 1500 and 400 characters the first two make a
    // chunk of 3501; adding a bar and the third would give 3902, above 3800, so it starts the next
    // chunk. A single piece above the limit gets a line of its own.
    if (!chunks.empty() && chunks.back().size() + 1 + piece.size() <= kListChunkLimit) {
      chunks.back() += L'|';
      chunks.back() += piece;
    } else {
      chunks.push_back(piece);
    }
  }
  for (std::size_t n = 0; n < chunks.size(); ++n) {
    set(item.section, continuationKey(item.key, static_cast<std::int32_t>(n + 1)), chunks[n]);
  }
  touched();
  // A list that has become shorter would otherwise keep its old tail, and readList would read it
  // as part of the new list. With two chunks, "Key.3" and higher go.
  std::erase_if(entries, [&](const IniEntry& e) {
    return e.type == kIniKeyLine && equalsNoCase(e.section, item.section) &&
           continuationIndex(e.key, item.key) > static_cast<std::int32_t>(chunks.size());
  });
}

IniDocument overlaySettings(const IniDocument& stored, const IniDocument& sent) {
  // This section is replaced as a whole once the sent text has a key of it. Its numbered names,
  // extensions and count belong together, and mixing two states would pair them wrongly.
  const std::wstring kWholeSection = L"extensionsets";
  // The text's key lines, first of each section and key, in their order.
  std::unordered_map<std::wstring, std::size_t> sentKeys;  // indexKey -> entry of `sent`
  std::unordered_map<std::wstring, std::vector<std::size_t>> sentBySection;  // lower-cased section
  std::vector<std::wstring> sentSections;  // in order of first key
  bool sentWhole = false;
  for (std::size_t i = 0; i < sent.entries.size(); ++i) {
    const IniEntry& entry = sent.entries[i];
    if (entry.type != kIniKeyLine) continue;
    // A repeated key in the sent text is ignored after its first line, the same choice
    // IniDocument::find makes.
    if (!sentKeys.try_emplace(indexKey(entry.section, entry.key), i).second) continue;
    const std::wstring section = toLower(entry.section);
    if (section == kWholeSection) sentWhole = true;
    auto [list, made] = sentBySection.try_emplace(section);
    if (made) sentSections.push_back(section);
    list->second.push_back(i);
  }
  // A stored continuation key ("Key.3") of a list the text sends goes, unless the text has it too.
  const auto replacedList = [&](const IniEntry& entry) {
    // "Excluded.3" is cut at its last dot to the base "Excluded". If the text sends that base, the
    // old part must go, or it would be read on behind the new list.
    const std::size_t dot = entry.key.rfind(L'.');
    if (dot == std::wstring::npos || dot == 0) return false;
    const std::wstring base = entry.key.substr(0, dot);
    return continuationIndex(entry.key, base) > 0 && sentKeys.contains(indexKey(entry.section, base));
  };

  // The last stored key line (or header) of each section: where its new keys go.
  std::unordered_map<std::wstring, std::size_t> lastLine;
  for (std::size_t i = 0; i < stored.entries.size(); ++i) {
    const IniEntry& entry = stored.entries[i];
    if (entry.type == kIniOther) continue;
    const std::wstring section = toLower(entry.section);
    // A key line always moves the position forward, but a header sets it only while the section
    // has none. For a header at 0, keys at 1 and 2 and a second header at 5, the position is 2.
    if (entry.type == kIniKeyLine || !lastLine.contains(section)) lastLine[section] = i;
  }

  IniDocument merged;
  std::unordered_map<std::wstring, bool> written;  // sent keys already placed
  const auto place = [&](std::size_t sentIndex, const std::wstring& section) {
    const IniEntry& line = sent.entries[sentIndex];
    // The sent line is copied with its spelling and quotes; only the section name is taken from
    // the place where it lands.
    IniEntry entry = line;
    entry.section = section;
    merged.entries.push_back(std::move(entry));
    // Recorded under the lower-cased name, so the lookups made with the stored spelling find it
    // too.
    written[indexKey(line.section, line.key)] = true;
  };
  const auto placeNew = [&](const std::wstring& sectionKey, const std::wstring& sectionName) {
    auto list = sentBySection.find(sectionKey);
    if (list == sentBySection.end()) return;
    for (std::size_t index : list->second) {
      const IniEntry& line = sent.entries[index];
      // Keys that already took the place of a stored line are skipped. That works because placeNew
      // runs at the section's last stored key line, when every replacement in that section has
      // been made.
      if (!written.contains(indexKey(line.section, line.key))) place(index, sectionName);
    }
  };
  for (std::size_t i = 0; i < stored.entries.size(); ++i) {
    const IniEntry& entry = stored.entries[i];
    const std::wstring section = entry.type == kIniOther ? std::wstring() : toLower(entry.section);
    bool keep = true;
    if (entry.type == kIniKeyLine) {
      // Tested before the single keys, so that in this section no sent line takes an old line's
      // place; they all follow together from placeNew, in the order of the text.
      if (sentWhole && section == kWholeSection) {
        keep = false;
      } else if (auto found = sentKeys.find(indexKey(entry.section, entry.key)); found != sentKeys.end()) {
        const std::wstring key = indexKey(entry.section, entry.key);
        // The sent line stands where the first stored line of that key stood. Later stored lines
        // of the key find it written and just disappear.
        if (!written.contains(key)) place(found->second, entry.section);
        keep = false;  // replaced, or a later duplicate
      } else if (replacedList(entry)) {
        keep = false;
      }
    }
    if (keep) merged.entries.push_back(entry);
    // Runs whether or not the entry itself was kept, so a section whose last line was dropped
    // still receives its new keys at that point.
    if (entry.type != kIniOther && lastLine[section] == i) placeNew(section, entry.section);
  }
  // Sections the stored settings lack come after everything, each with its header.
  for (const std::wstring& section : sentSections) {
    if (lastLine.contains(section)) continue;
    // The list has at least one entry, because a section enters sentSections together with its
    // first key. The header takes the spelling of that key's line.
    const std::wstring name = sent.entries[sentBySection[section].front()].section;
    IniEntry header;
    header.type = kIniHeader;
    header.section = name;
    header.line = L"[" + name + L"]";
    merged.entries.push_back(std::move(header));
    placeNew(section, name);
  }
  return merged;
}

namespace {

// Plain ASCII when every character allows, else FF FE and UTF-16LE.
std::string encodedIniText(const std::wstring& text) {
  // A single character from 0x80 up moves the whole file to UTF-16. Either form is recognised by
  // decodeText: the mark tells UTF-16, and plain ASCII is valid UTF-8.
  bool ascii = true;
  for (wchar_t c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string bytes;
  if (ascii) {
    bytes.reserve(text.size());
    for (wchar_t c : text) bytes += static_cast<char>(c);
    return bytes;
  }
  bytes.reserve(2 + text.size() * 2);
  bytes += '\xFF';
  bytes += '\xFE';
  for (wchar_t c : text) {
    // Low byte first, the order that the mark FF FE announces and decodeText expects. Characters
    // outside the basic plane are two wchar_t units on Windows and pass through as such.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

bool isBlankIniLine(const std::wstring& line) { return std::all_of(line.begin(), line.end(), isIniBlank); }

}  // namespace

std::string IniDocument::toBytes() const {
  std::wstring text;
  for (const IniEntry& entry : entries) {
    // The kept line text is written, not key and value put together again, so a line nobody set
    // comes out with its own spacing and quotes. Line ends are unified to CR LF.
    text += entry.line;
    text += L"\r\n";
  }
  return encodedIniText(text);
}

std::string IniDocument::toFramedBytes(const FileEnds& ends) const {
  auto isEndsLine = [&ends](const IniEntry& entry) {
    return entry.type == kIniOther && isFileEndsLine(toUtf8(entry.line), ends);
  };
  // The closing follows the last line that says something, wherever the old one stood.
  std::size_t last = entries.size();
  while (last > 0 && entries[last - 1].type == kIniOther &&
         (isBlankIniLine(entries[last - 1].line) || isEndsLine(entries[last - 1]))) {
    --last;
  }
  // The opening goes in as given, with no line break added here; the closing gets one below.
  std::wstring text = fromUtf8(std::string(ends.opening));
  for (std::size_t i = 0; i < last; ++i) {
    // Framing lines in the middle of the document are left out too, so loading and saving again
    // does not pile up old openings and closings.
    if (isEndsLine(entries[i])) continue;
    text += entries[i].line;
    text += L"\r\n";
  }
  text += fromUtf8(std::string(ends.closing));
  text += L"\r\n";
  return encodedIniText(text);
}

// ---------------------------------------------------------------------------------------------
// Decoding, parsing and escaping

std::wstring Config::decodeText(const std::string& bytes) {
  std::wstring text;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // The order matters: a byte order mark decides at once, and only a text without one is tried as
  // strict UTF-8 and then as ANSI.
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    // The division drops an odd last byte: 7 bytes give (7 - 2) / 2 = 2 characters from 4 bytes.
    // This keeps the loop inside the buffer.
    std::size_t chars = (n - 2) / 2;
    text.resize(chars);
    for (std::size_t i = 0; i < chars; ++i) text[i] = static_cast<wchar_t>(b[2 + 2 * i] | (b[3 + 2 * i] << 8));
  } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    convertFrom(CP_UTF8, 0, bytes.data() + 3, n - 3, text);
  } else if (!convertFrom(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, text)) {
    // Editors save UTF-8 without a mark; only text that is not valid UTF-8 is taken as ANSI, so a
    // non-ASCII path is never turned into mojibake that the next save would make permanent.
    convertFrom(CP_ACP, 0, bytes.data(), n, text);
  }
  // Such a character inside a name would be invisible and still keep find from matching the key.
  std::erase_if(text, [](wchar_t c) { return c == 0 || c == 0xFEFF; });
  return text;
}

FileCompleteness Config::completenessOfIni(const std::string& bytes, const FileEnds& ends) {
  // FF FE, a piece of it, or it and half a character is all a cut left of a UTF-16 file.
  if (!bytes.empty() && bytes.size() <= 3 && bytes[0] == '\xFF' && (bytes.size() == 1 || bytes[1] == '\xFE')) {
    return FileCompleteness::cutShort;
  }
  // The check runs on decoded text, so the same closing serves for ASCII and UTF-16 files alike.
  return completenessOf(toUtf8(decodeText(bytes)), ends);
}

IniDocument Config::parseIni(const std::string& bytes) {
  std::wstring text = decodeText(bytes);
  IniDocument document;
  std::wstring section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    // The last line may lack a newline; then everything up to the end of the text is taken and the
    // loop stops.
    std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    start = end == std::wstring::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == L'\r') line.pop_back();

    IniEntry entry;
    std::wstring t = trimIni(line);
    std::size_t equals = t.find(L'=');
    if (!t.empty() && t.front() == L'[') {
      std::size_t close = t.find(L']');
      // A line that opens with "[" but has no "]" is not read as a key either, even with "=" in
      // it, and the section in force stays.
      if (close != std::wstring::npos) {
        entry.type = kIniHeader;
        section = trimIni(t.substr(1, close - 1));
      }
    } else if (!t.empty() && equals != std::wstring::npos && equals > 0 && t.front() != L';' && !section.empty()) {
      // Reached only below a header and with a name before "=", so "=x" and lines ahead of the
      // first header stay plain text. A ";" in front makes a comment, but "#" does not.
      entry.type = kIniKeyLine;
      entry.key = trimIni(t.substr(0, equals));
      entry.raw = trimIni(t.substr(equals + 1));
      // Value loses one pair of outer quotes while raw keeps them. Lists need raw: in "a b"|"c"
      // the first and last quote belong to different pieces, and removing them would damage both.
      entry.value = hasOuterQuotes(entry.raw) ? entry.raw.substr(1, entry.raw.size() - 2) : entry.raw;
    }
    // A header already carries its own new name here, because section was changed above. Comments
    // and blank lines get the section they stand in.
    entry.section = section;
    entry.line = std::move(line);
    document.entries.push_back(std::move(entry));
  }
  // Blank lines at the end are dropped, so keys added later do not end up below a gap; blank lines
  // further up are kept.
  while (!document.entries.empty() && document.entries.back().type == kIniOther &&
         trimIni(document.entries.back().line).empty()) {
    document.entries.pop_back();
  }
  return document;
}

bool Config::isTextEscaped(const IniDocument& document) {
  const IniEntry* marker = document.find(L"General", L"TextEscaped");
  // Compared as text: "true" or "01" does not count as the marker, nor does a missing key.
  return marker != nullptr && marker->value == L"1";
}

std::wstring Config::escapeValue(const std::wstring& text) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\\') {
      out += L"\\\\";
    } else if (c < 0x20 || c > 0x7E) {
      out += L"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring Config::unescapeValue(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == L'\\' && i + 1 < text.size() && text[i + 1] == L'\\') {
      out += L'\\';
      i += 2;
      continue;
    }
    // The whole group of six characters must fit in the text; a shorter rest is copied as it
    // stands.
    if (text[i] == L'\\' && i + 5 < text.size() && text[i + 1] == L'u') {
      int value = 0;
      bool hex = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        int digit = hexValue(text[k]);
        if (digit < 0) hex = false;
        value = value * 16 + (digit < 0 ? 0 : digit);
      }
      if (hex) {
        out += static_cast<wchar_t>(value);
        i += 6;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::wstring Config::unescapeText(const std::wstring& text) {
  // A network path written before values were escaped keeps both of its backslashes.
  if (text.size() >= 3 && text[0] == L'\\' && text[1] == L'\\' && text[2] != L'\\') return text;
  // An escaped network path starts with four backslashes, so its third character is a backslash
  // and it comes down here to be unescaped.
  return unescapeValue(text);
}

// ---------------------------------------------------------------------------------------------
// Reading values

bool Config::Reader::parseBool(const std::wstring& section, const std::wstring& key, bool fallback) const {
  const IniEntry* entry = document.find(section, key);
  if (entry == nullptr) return fallback;
  const std::wstring& value = entry->value;
  std::wstring lower = toLower(value);
  if (lower == L"true" || lower == L"yes" || lower == L"on") return true;
  if (lower == L"false" || lower == L"no" || lower == L"off") return false;
  // Numbers count too: 0 is off and anything else is on. A lone "-" or "+" is reported by
  // parseNumber, which then hands the same fallback back.
  if (!value.empty() && (value[0] == L'-' || value[0] == L'+' || isDigit(value[0]))) {
    return parseNumber(section, key, fallback ? 1 : 0) != 0;
  }
  report(L"settings.ini: [" + section + L"] " + key + L"=" + value.substr(0, kMessageValueLength) +
         L" is neither on nor off; " + (fallback ? L"on" : L"off") + L" is used.");
  return fallback;
}

// A missing key gives the fallback silently, an unreadable one with a warning. No range is checked
// here; parse clamps the result where a range matters.
std::int32_t Config::Reader::parseNumber(const std::wstring& section, const std::wstring& key,
                                         std::int32_t fallback) const {
  const IniEntry* entry = document.find(section, key);
  if (entry == nullptr) return fallback;
  std::int32_t number = 0;
  if (readNumberText(entry->value, number)) return number;
  report(L"settings.ini: [" + section + L"] " + key + L"=" + entry->value.substr(0, kMessageValueLength) +
         L" is not a number; " + std::to_wstring(fallback) + L" is used.");
  return fallback;
}

std::wstring Config::Reader::readText(const std::wstring& section, const std::wstring& key,
                                      const std::wstring& fallback) const {
  const IniEntry* entry = document.find(section, key);
  // A key that is present but empty gives an empty text, not the fallback.
  return entry == nullptr ? fallback : entry->value;
}

std::wstring Config::Reader::readEscapedText(const std::wstring& section, const std::wstring& key,
                                             const std::wstring& fallback) const {
  const IniEntry* entry = document.find(section, key);
  if (entry == nullptr) return fallback;
  // Values are unescaped only when the file is known to be escaped, since otherwise a plain path
  // with doubled backslashes would lose some of them.
  return escaped ? unescapeText(entry->value) : entry->value;
}

std::vector<std::wstring> Config::Reader::readList(const std::wstring& section, const std::wstring& key,
                                                   bool unescape) const {
  std::vector<std::wstring> list;
  for (std::int32_t n = 1;; ++n) {
    const IniEntry* entry = document.find(section, continuationKey(key, n));
    // Reading stops at the first missing number: with "Key" and "Key.3" but no "Key.2", the third
    // part is not reached.
    if (entry == nullptr) break;
    std::vector<std::wstring> pieces = split(unescape ? unescapeValue(entry->raw) : entry->raw, L'|');
    bool anyQuotedPiece = false;
    for (std::wstring& piece : pieces) {
      piece = trim(piece);
      if (isDoubleQuoted(piece)) anyQuotedPiece = true;
    }
    // The whole list between one pair of quotes.
    if (pieces.size() >= 2 && !anyQuotedPiece && !pieces.front().empty() && pieces.front().front() == L'"' &&
        !pieces.back().empty() && pieces.back().back() == L'"') {
      // The value "a|b|c" in one pair of quotes splits into a piece with an opening quote, b, and
      // a piece with a closing quote. No piece is quoted by itself, which tells this case from
      // separately quoted pieces, and the two outer quotes are taken off here.
      pieces.front() = trim(pieces.front().substr(1));
      pieces.back().pop_back();
      pieces.back() = trim(pieces.back());
    }
    for (std::wstring& piece : pieces) {
      if (isDoubleQuoted(piece)) piece = trim(piece.substr(1, piece.size() - 2));
      // Empty pieces are dropped, so a||b gives two entries and an empty value gives an empty
      // list.
      if (!piece.empty()) list.push_back(std::move(piece));
    }
  }
  return list;
}

std::wstring Config::Reader::readSecret(const std::wstring& section, const std::wstring& key) const {
  const IniEntry* entry = document.find(section, key);
  // The mark that the service keeps the secret is no secret itself.
  if (entry == nullptr || entry->value == kSecretHeldMark) return {};
  std::wstring plain;
  std::wstring reason;
  // An unmarked value comes back as it is, so only a marked one can fail and reach the report.
  if (readStoredSecret(entry->value, plain, reason)) return plain;
  // Never quote the value: it is a secret, protected or not.
  report(L"settings.ini: [" + section + L"] " + key + L" cannot be used here. " + reason +
         L" Enter it again in the settings.");
  return {};
}

// ---------------------------------------------------------------------------------------------
// The key table

void Config::parse(const Reader& r, Settings& s) {
  const Settings d;  // defaults never come from the record's previous values

  std::wstring theme = r.readText(L"General", L"Theme", L"system");
  // Compared exactly as written: "Dark" with a capital is not recognised and gives 0.
  s.theme = theme == L"light" ? 1 : theme == L"dark" ? 2 : 0;
  s.startMonitoringOnLaunch = r.parseBool(L"General", L"StartMonitoringOnLaunch", d.startMonitoringOnLaunch);
  s.launchAtStartup = r.parseBool(L"General", L"LaunchAtStartup", d.launchAtStartup);
  s.runElevated = r.parseBool(L"General", L"RunElevated", d.runElevated);
  s.popupAlerts = r.parseBool(L"General", L"PopupAlerts", d.popupAlerts);
  s.minimizeToTray = r.parseBool(L"General", L"MinimizeToTray", d.minimizeToTray);

  std::wstring check = toLower(r.readText(L"Updates", L"Check", L"ask"));
  s.updateCheck = check == L"on" ? 1 : check == L"off" ? 2 : 0;

  s.catchMode = r.readText(L"Monitoring", L"CatchMode", L"newest") == L"all" ? 0 : 1;
  s.instantFreeze = r.parseBool(L"Monitoring", L"InstantFreeze", d.instantFreeze);
  s.pollIntervalMs = std::clamp(r.parseNumber(L"Monitoring", L"PollIntervalMs", d.pollIntervalMs), 1, 1000);
  s.trainingMode = r.parseBool(L"Monitoring", L"TrainingMode", d.trainingMode);
  s.archiveEnabled = r.parseBool(L"Monitoring", L"ArchiveEnabled", d.archiveEnabled);
  s.archiveDirectory = r.readEscapedText(L"Monitoring", L"ArchiveDirectory", d.archiveDirectory);
  s.archiveFiles = r.parseBool(L"Monitoring", L"ArchiveFiles", d.archiveFiles);

  s.any = r.parseBool(L"Suspend", L"Any", d.any);
  // Detections 0 switches the threshold off but keeps the level for the next time.
  std::int32_t detections = r.parseNumber(L"Suspend", L"Detections", d.detections);
  // Detections=7 rounds up to 10 for both fields. Detections=0 with DetectionsLevel=20 gives
  // detections 0 and level 20, so the level survives while the threshold is off.
  std::int32_t level = detections >= 1 ? detectionStep(detections)
                                       : detectionStep(r.parseNumber(L"Suspend", L"DetectionsLevel", d.detectionsLevel));
  s.detectionsLevel = level;
  s.detections = detections < 1 ? 0 : level;
  s.unknown = r.parseBool(L"Suspend", L"Unknown", d.unknown);
  s.location = r.parseBool(L"Suspend", L"Location", d.location);
  s.dropped = r.parseBool(L"Suspend", L"Dropped", d.dropped);
  s.riskyExtra = r.readList(L"Suspend", L"RiskyExtra", true);
  s.holdExcludedOn = r.parseBool(L"Suspend", L"HoldExcludedOn", d.holdExcludedOn);
  s.holdSystemFolders = r.parseBool(L"Suspend", L"HoldSystemFolders", d.holdSystemFolders);
  s.holdExcluded = r.readList(L"Suspend", L"HoldExcluded", true);
  s.signedChildren = r.parseBool(L"Suspend", L"SignedChildren", d.signedChildren);
  // A key that is present but empty means an empty list on purpose; only a missing key brings the
  // default list.
  s.signedSkip = r.document.hasKey(L"Suspend", L"SignedSkip") ? r.readList(L"Suspend", L"SignedSkip", true)
                                                              : d.signedSkip;
  s.unsignedOnly = r.parseBool(L"Suspend", L"UnsignedOnly", d.unsignedOnly);
  s.sizeLimit = r.parseBool(L"Suspend", L"SizeLimit", d.sizeLimit);
  s.sizeLimitValue = std::clamp(r.parseNumber(L"Suspend", L"SizeLimitValue", d.sizeLimitValue), 1, 999999);
  s.sizeLimitMb = toLower(r.readText(L"Suspend", L"SizeLimitUnit", L"MB")) != L"kb";
  // The default goes through its text form because the reader falls back on text: 15 becomes
  // "any,location,dropped,unknown" and is parsed back to 15. An empty value gives 0, no rule at
  // all.
  s.sizeLimitRules =
      parseSizeLimitRules(r.readText(L"Suspend", L"SizeLimitRules", sizeLimitRulesText(d.sizeLimitRules)));

  s.virusTotalKey = r.readSecret(L"Reputation", L"VirusTotalKey");

  // Mode and TreeDetail without a view name stand in for views that have no key of their own.
  // render writes just the keys with a view name.
  std::wstring fallbackMode = r.readText(L"View", L"Mode", L"list");
  std::int32_t fallbackDetail = r.parseNumber(L"View", L"TreeDetail", 0);
  for (int i = 0; i < kViewCount; ++i) {
    std::wstring name = kViewNames[i];
    s.viewTree[i] = r.readText(L"View", name + L"Mode", fallbackMode) == L"tree";
    std::int32_t detail = r.parseNumber(L"View", name + L"Detail", fallbackDetail);
    // A detail outside 0 to 2 falls back to 0 and is not clamped: 5 gives 0, not 2.
    s.viewDetail[i] = detail >= 0 && detail <= 2 ? detail : 0;
  }

  s.recording = r.parseBool(L"Files", L"Recording", d.recording);
  s.groupByProgram = r.parseBool(L"Files", L"GroupByProgram", d.groupByProgram);
  s.activityTab = r.parseNumber(L"View", L"ActivityTab", d.activityTab) == 1 ? 1 : 0;
  s.autorunsTab = std::clamp(r.parseNumber(L"View", L"AutorunsTab", d.autorunsTab), 0, 4);
  std::wstring show = toLower(trim(r.readText(L"View", L"AutorunsShow", L"all")));
  s.autorunsShow = 0;
  for (int i = 0; i < static_cast<int>(std::size(kAutorunsShowNames)); ++i) {
    // An unknown word matches nothing and leaves the 0 set above, "all".
    if (show == kAutorunsShowNames[i]) s.autorunsShow = i;
  }

  s.autorunAlerts = r.parseBool(L"Autoruns", L"Alerts", d.autorunAlerts);
  s.scanSeconds = std::clamp(r.parseNumber(L"Autoruns", L"ScanSeconds", d.scanSeconds), 15, 3600);
  s.alertTabs = parseAlertTabs(r.readText(L"Autoruns", L"AlertTabs", alertTabsText(d.alertTabs)));
  s.alertLevel = toLower(trim(r.readText(L"Autoruns", L"AlertLevel", L"unsigned"))) == L"risky" ? 1 : 0;
  s.alertRemoved = r.parseBool(L"Autoruns", L"AlertRemoved", d.alertRemoved);
  s.disableFlagged = r.parseBool(L"Autoruns", L"DisableFlagged", d.disableFlagged);
  s.quarantine = r.parseBool(L"Autoruns", L"Quarantine", d.quarantine);
  s.holdNew = r.parseBool(L"Autoruns", L"HoldNew", d.holdNew);

  s.allExtensions = r.parseBool(L"Files", L"AllExtensions", d.allExtensions);
  // As with SignedSkip, a present but empty key stays empty. Unlike the Suspend lists, which are
  // unescaped in any case, these follow the file's own escape state.
  auto filesList = [&r](const wchar_t* key, const std::vector<std::wstring>& fallback) {
    return r.document.hasKey(L"Files", key) ? r.readList(L"Files", key, r.escaped) : fallback;
  };
  s.extensions = filesList(L"Extensions", d.extensions);
  s.excluded = filesList(L"Excluded", d.excluded);
  s.notArchived = filesList(L"NotArchived", d.notArchived);
  // With no extension named and the switch off, no file type would be selected, so an empty list
  // is read as "all".
  if (s.extensions.empty() && !s.allExtensions) s.allExtensions = true;

  s.extensionSets.clear();
  std::int32_t count = std::clamp(r.parseNumber(L"ExtensionSets", L"Count", 0), 0, 64);
  for (std::int32_t i = 1; i <= count; ++i) {
    const IniEntry* nameEntry = r.document.find(L"ExtensionSets", L"Name" + std::to_wstring(i));
    // The sets are numbered without gaps, so the first missing name ends the reading even if Count
    // promises more.
    if (nameEntry == nullptr) break;
    ExtensionSet set;
    set.name = trim(unescapeValue(nameEntry->value));
    // splitExtensions also splits at the bar that render joins the list with, and brings entries
    // typed by hand into the stored form.
    set.extensions = splitExtensions(r.readEscapedText(L"ExtensionSets", L"Extensions" + std::to_wstring(i), L""));
    // A set without a name, or with one already read in other letter case, is skipped; the first
    // one keeps the name and reading goes on.
    if (set.name.empty() || findExtensionSet(s.extensionSets, set.name) >= 0) continue;
    s.extensionSets.push_back(std::move(set));
  }

  // Turns negative numbers into 0, so the fields read through it are 0 or more.
  auto atLeastOne = [](std::int32_t value) { return value < 1 ? 0 : value; };
  s.recordCreated = r.parseBool(L"Files", L"Created", d.recordCreated);
  s.recordWritten = r.parseBool(L"Files", L"Written", d.recordWritten);
  s.recordRenamed = r.parseBool(L"Files", L"Renamed", d.recordRenamed);
  s.recordDeleted = r.parseBool(L"Files", L"Deleted", d.recordDeleted);
  s.filesAutoCleanMinutes = atLeastOne(r.parseNumber(L"Files", L"AutoCleanMinutes", d.filesAutoCleanMinutes));
  s.filesAutoCleanRows = atLeastOne(r.parseNumber(L"Files", L"AutoCleanRows", d.filesAutoCleanRows));
  s.activityAutoCleanMinutes =
      atLeastOne(r.parseNumber(L"Activity", L"AutoCleanMinutes", d.activityAutoCleanMinutes));
  s.activityAutoCleanRows = atLeastOne(r.parseNumber(L"Activity", L"AutoCleanRows", d.activityAutoCleanRows));

  s.backupEnabled = r.parseBool(L"Backup", L"Enabled", d.backupEnabled);
  s.backupFolder = r.readEscapedText(L"Backup", L"Folder", d.backupFolder);
  std::wstring schedule = r.readText(L"Backup", L"Schedule", L"daily");
  // Compared as written; an unknown word gives 1, daily.
  s.backupSchedule = schedule == L"hourly" ? 0 : schedule == L"weekly" ? 2 : schedule == L"monthly" ? 3 : 1;
  s.backupKeepCount = atLeastOne(r.parseNumber(L"Backup", L"KeepCount", d.backupKeepCount));
  s.backupMaxAgeDays = atLeastOne(r.parseNumber(L"Backup", L"MaxAgeDays", d.backupMaxAgeDays));
  s.backupMaxSizeMb = atLeastOne(r.parseNumber(L"Backup", L"MaxSizeMb", d.backupMaxSizeMb));

  s.telegramEnabled = r.parseBool(L"Telegram", L"Enabled", d.telegramEnabled);
  s.botToken = r.readSecret(L"Telegram", L"BotToken");
  s.chatId = r.readText(L"Telegram", L"ChatId", d.chatId);
  s.cooldownSeconds = atLeastOne(r.parseNumber(L"Telegram", L"CooldownSeconds", d.cooldownSeconds));
  s.notifyHeld = r.parseBool(L"Telegram", L"Held", d.notifyHeld);
  s.notifyProtection = r.parseBool(L"Telegram", L"Protection", d.notifyProtection);
  s.notifyApp = r.parseBool(L"Telegram", L"App", d.notifyApp);
  s.notifyUpdates = r.parseBool(L"Telegram", L"Updates", d.notifyUpdates);
  s.notifyBackups = r.parseBool(L"Telegram", L"Backups", d.notifyBackups);
  s.notifyAutoruns = r.parseBool(L"Telegram", L"Autoruns", d.notifyAutoruns);

  s.importedBrel = r.parseBool(L"Files", L"ImportedBrel", d.importedBrel);
  s.brelConfig = r.readEscapedText(L"Files", L"BrelConfig", d.brelConfig);

  // Position and size are taken as read, without a range check; negative coordinates are normal
  // for a screen to the left of or above the main one.
  s.windowX = r.parseNumber(L"Window", L"X", d.windowX);
  s.windowY = r.parseNumber(L"Window", L"Y", d.windowY);
  s.windowWidth = r.parseNumber(L"Window", L"Width", d.windowWidth);
  s.windowHeight = r.parseNumber(L"Window", L"Height", d.windowHeight);
  s.windowMaximized = r.parseBool(L"Window", L"Maximized", d.windowMaximized);
}

std::vector<IniItem> Config::render(const Settings& s) {
  std::vector<IniItem> items;
  auto word = [&items](const wchar_t* section, std::wstring key, std::wstring value) {
    IniItem item;
    item.section = section;
    item.key = std::move(key);
    item.value = std::move(value);
    items.push_back(std::move(item));
    // The pointer is valid only until the next item is added, because the vector may then move its
    // contents. The helpers below use it at once and do not keep it.
    return &items.back();
  };
  auto flag = [&word](const wchar_t* section, const wchar_t* key, bool on) { word(section, key, on ? L"1" : L"0"); };
  auto number = [&word](const wchar_t* section, std::wstring key, std::int32_t value) {
    word(section, std::move(key), std::to_wstring(value));
  };
  auto escaped = [&word](const wchar_t* section, const wchar_t* key, const std::wstring& text) {
    word(section, key, escapeValue(text))->escapedText = true;
  };
  auto list = [&word](const wchar_t* section, const wchar_t* key, const std::vector<std::wstring>& values,
                      bool escapedList) {
    // The text is escaped in both cases; escapedList only sets the item's mark. It is false for
    // the Suspend lists, which parse always unescapes, and true for the Files lists, which it
    // unescapes only when the file is known to be escaped.
    IniItem* item = word(section, key, escapeValue(joinBar(values)));
    item->list = true;
    item->escapedText = escapedList;
  };
  // A secret that cannot be protected is left out: the file keeps what it holds rather than
  // receive the secret in the clear.
  auto secret = [&word](const wchar_t* section, const wchar_t* key, const std::wstring& plain) {
    std::wstring stored;
    // An empty secret still makes an item with an empty value, so clearing a key in the settings
    // clears it in the file too.
    if (storedSecretOf(plain, stored)) word(section, key, stored)->secret = true;
  };

  // Section, key and word must match what parse looks for, and several words are compared there
  // with regard to case. A setting added here needs its line in parse as well, or it falls back to
  // the default on loading.
  word(L"General", L"Theme", themeName(s.theme));
  flag(L"General", L"StartMonitoringOnLaunch", s.startMonitoringOnLaunch);
  flag(L"General", L"LaunchAtStartup", s.launchAtStartup);
  flag(L"General", L"RunElevated", s.runElevated);
  flag(L"General", L"PopupAlerts", s.popupAlerts);
  flag(L"General", L"MinimizeToTray", s.minimizeToTray);
  word(L"Updates", L"Check", s.updateCheck == 1 ? L"on" : s.updateCheck == 2 ? L"off" : L"ask");
  word(L"Monitoring", L"CatchMode", s.catchMode == 1 ? L"newest" : L"all");
  flag(L"Monitoring", L"InstantFreeze", s.instantFreeze);
  number(L"Monitoring", L"PollIntervalMs", s.pollIntervalMs);
  flag(L"Monitoring", L"TrainingMode", s.trainingMode);
  flag(L"Monitoring", L"ArchiveEnabled", s.archiveEnabled);
  escaped(L"Monitoring", L"ArchiveDirectory", s.archiveDirectory);
  flag(L"Monitoring", L"ArchiveFiles", s.archiveFiles);
  flag(L"Suspend", L"Any", s.any);
  number(L"Suspend", L"Detections", s.detections);
  number(L"Suspend", L"DetectionsLevel", s.detectionsLevel);
  flag(L"Suspend", L"Unknown", s.unknown);
  flag(L"Suspend", L"Location", s.location);
  flag(L"Suspend", L"Dropped", s.dropped);
  list(L"Suspend", L"RiskyExtra", s.riskyExtra, false);
  flag(L"Suspend", L"HoldExcludedOn", s.holdExcludedOn);
  flag(L"Suspend", L"HoldSystemFolders", s.holdSystemFolders);
  list(L"Suspend", L"HoldExcluded", s.holdExcluded, false);
  flag(L"Suspend", L"SignedChildren", s.signedChildren);
  list(L"Suspend", L"SignedSkip", s.signedSkip, false);
  flag(L"Suspend", L"UnsignedOnly", s.unsignedOnly);
  flag(L"Suspend", L"SizeLimit", s.sizeLimit);
  number(L"Suspend", L"SizeLimitValue", s.sizeLimitValue);
  word(L"Suspend", L"SizeLimitUnit", s.sizeLimitMb ? L"MB" : L"KB");
  word(L"Suspend", L"SizeLimitRules", sizeLimitRulesText(s.sizeLimitRules));
  secret(L"Reputation", L"VirusTotalKey", s.virusTotalKey);
  for (int i = 0; i < kViewCount; ++i) {
    std::wstring name = kViewNames[i];
    word(L"View", name + L"Mode", s.viewTree[i] ? L"tree" : L"list");
    number(L"View", name + L"Detail", s.viewDetail[i]);
  }
  flag(L"Files", L"Recording", s.recording);
  flag(L"Files", L"GroupByProgram", s.groupByProgram);
  number(L"View", L"ActivityTab", s.activityTab);
  number(L"View", L"AutorunsTab", s.autorunsTab);
  // The clamp keeps an out-of-range number from reading past the five names.
  word(L"View", L"AutorunsShow", kAutorunsShowNames[std::clamp(s.autorunsShow, 0, 4)]);
  flag(L"Autoruns", L"Alerts", s.autorunAlerts);
  number(L"Autoruns", L"ScanSeconds", s.scanSeconds);
  word(L"Autoruns", L"AlertTabs", alertTabsText(s.alertTabs));
  word(L"Autoruns", L"AlertLevel", s.alertLevel == 1 ? L"risky" : L"unsigned");
  flag(L"Autoruns", L"AlertRemoved", s.alertRemoved);
  flag(L"Autoruns", L"DisableFlagged", s.disableFlagged);
  flag(L"Autoruns", L"Quarantine", s.quarantine);
  flag(L"Autoruns", L"HoldNew", s.holdNew);
  flag(L"Files", L"AllExtensions", s.allExtensions);
  list(L"Files", L"Extensions", s.extensions, true);
  list(L"Files", L"Excluded", s.excluded, true);
  list(L"Files", L"NotArchived", s.notArchived, true);

  IniItem sets;
  sets.section = L"ExtensionSets";
  sets.key = L"*";
  sets.escapedText = true;
  sets.wholeSection = true;
  // Without sets the pairs stay empty, and put then removes the section from the file.
  if (!s.extensionSets.empty()) {
    sets.pairs.emplace_back(L"Count", std::to_wstring(s.extensionSets.size()));
    for (std::size_t i = 0; i < s.extensionSets.size(); ++i) {
      // Numbers start at 1, where parse starts to look.
      std::wstring n = std::to_wstring(i + 1);
      sets.pairs.emplace_back(L"Name" + n, escapeValue(s.extensionSets[i].name));
      sets.pairs.emplace_back(L"Extensions" + n, escapeValue(joinBar(s.extensionSets[i].extensions)));
    }
  }
  // put writes the pairs and does not look at this text, which gives the section's whole content
  // as one string, one key=value per line.
  for (const auto& [key, value] : sets.pairs) sets.value += key + L"=" + value + L"\n";
  items.push_back(std::move(sets));

  flag(L"Files", L"Created", s.recordCreated);
  flag(L"Files", L"Written", s.recordWritten);
  flag(L"Files", L"Renamed", s.recordRenamed);
  flag(L"Files", L"Deleted", s.recordDeleted);
  number(L"Files", L"AutoCleanMinutes", s.filesAutoCleanMinutes);
  number(L"Files", L"AutoCleanRows", s.filesAutoCleanRows);
  number(L"Activity", L"AutoCleanMinutes", s.activityAutoCleanMinutes);
  number(L"Activity", L"AutoCleanRows", s.activityAutoCleanRows);
  flag(L"Backup", L"Enabled", s.backupEnabled);
  escaped(L"Backup", L"Folder", s.backupFolder);
  // A number outside the table is written as "daily", the same word parse falls back to.
  word(L"Backup", L"Schedule",
       s.backupSchedule >= 0 && s.backupSchedule <= 3 ? kBackupScheduleNames[s.backupSchedule] : L"daily");
  number(L"Backup", L"KeepCount", s.backupKeepCount);
  number(L"Backup", L"MaxAgeDays", s.backupMaxAgeDays);
  number(L"Backup", L"MaxSizeMb", s.backupMaxSizeMb);
  flag(L"Telegram", L"Enabled", s.telegramEnabled);
  secret(L"Telegram", L"BotToken", s.botToken);
  word(L"Telegram", L"ChatId", s.chatId);
  number(L"Telegram", L"CooldownSeconds", s.cooldownSeconds);
  flag(L"Telegram", L"Held", s.notifyHeld);
  flag(L"Telegram", L"Protection", s.notifyProtection);
  flag(L"Telegram", L"App", s.notifyApp);
  flag(L"Telegram", L"Updates", s.notifyUpdates);
  flag(L"Telegram", L"Backups", s.notifyBackups);
  flag(L"Telegram", L"Autoruns", s.notifyAutoruns);
  flag(L"Files", L"ImportedBrel", s.importedBrel);
  // An empty text makes no item, so the key is not added to files that do not have it.
  if (!s.brelConfig.empty()) escaped(L"Files", L"BrelConfig", s.brelConfig);
  number(L"Window", L"X", s.windowX);
  number(L"Window", L"Y", s.windowY);
  number(L"Window", L"Width", s.windowWidth);
  number(L"Window", L"Height", s.windowHeight);
  flag(L"Window", L"Maximized", s.windowMaximized);
  return items;
}

}  // namespace corvantis
