// settings.ini as a line-preserving document: the program changes or adds only the lines it must
// and writes the rest back as it found it, so comments, blank lines, unknown keys and the order of
// sections survive. Sections and keys compare ignoring case (ordinal); values compare exactly.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/atomic_file.h"

namespace corvantis {

enum IniLineType : std::int32_t {
  kIniOther = 0,    // blank, comment, text outside a section, anything that is no key line
  kIniHeader = 1,   // [section]
  kIniKeyLine = 2,  // key=value inside a section
};

struct IniEntry {
  std::int32_t type = kIniOther;
  std::wstring line;     // written back as it is, without its line end
  std::wstring section;  // the section it belongs to (a header: its own name)
  std::wstring key;      // key lines: the key, trimmed
  std::wstring value;    // key lines: the value with matching outer quotes removed
  std::wstring raw;      // key lines: the value as written after "=", trimmed, quotes kept
};

// One value to be written, as Config::render produces it.
struct IniItem {
  std::wstring section;
  std::wstring key;    // "*" for a whole-section item
  std::wstring value;  // lists: the elements joined by "|"
  bool list = false;         // may be spread over continuation keys
  bool escapedText = false;  // an escaped text value or list
  bool wholeSection = false; // owns its section: `pairs` is its content
  bool secret = false;       // a protected secret (the key or token)
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
};

struct IniDocument {
  std::vector<IniEntry> entries;

  // The first key line of that section and key, or nullptr; later duplicates are never read.
  const IniEntry* find(const std::wstring& section, const std::wstring& key) const;
  bool hasKey(const std::wstring& section, const std::wstring& key) const;
  // Keys of the section's key lines in file order (all its header blocks together).
  std::vector<std::wstring> keysOf(const std::wstring& section) const;
  // Replaces the first line of the key (removing later duplicates), or adds the key after the
  // section's last key line, or appends the section. Quotes a value that would not read back.
  void set(const std::wstring& section, const std::wstring& key, const std::wstring& value);
  void removeKey(const std::wstring& section, const std::wstring& key);
  // Removes the section's headers and key lines; its other lines stay where they are.
  void removeSection(const std::wstring& section);
  // Writes one item: a whole section, a list over continuation keys, or one key.
  void put(const IniItem& item);
  // Every line with CR LF: plain ASCII when every character allows, else FF FE and UTF-16LE.
  std::string toBytes() const;
  // As toBytes, framed as a file the program replaces whole: the opening's lines first and the
  // closing line last (CR LF line ends), wherever earlier ones stood; blank lines before the
  // closing are dropped.
  std::string toFramedBytes(const FileEnds& ends) const;

 private:
  // The first key line of each section and key ("section\nkey", lower-cased), built when `find`
  // first needs it for the entries as they are, so reading every key stays linear in the file.
  mutable std::unordered_map<std::wstring, std::size_t> firstKeyLines_;
  mutable std::size_t indexedEntries_ = static_cast<std::size_t>(-1);  // entries.size() indexed
  void touched() { indexedEntries_ = static_cast<std::size_t>(-1); }
};

// The stored settings with a window's text laid over them, in one pass over each: every key the
// text has replaces the stored one (a list key together with its continuation keys), keys the text
// lacks keep their stored lines, a whole-written section ([ExtensionSets]) comes whole from the
// text when the text has it, and the text's new keys go after their section's last key line.
IniDocument overlaySettings(const IniDocument& stored, const IniDocument& sent);

// The name of list chunk n: the key itself for 1, "key.n" from 2 on.
std::wstring continuationKey(const std::wstring& key, std::int32_t n);
// n when `name` is "key.n" with n of 2 or more (up to 100000); otherwise 0.
std::int32_t continuationIndex(const std::wstring& name, const std::wstring& key);

}  // namespace corvantis
