// What the autostart data files (autoruns_seen.tsv, autorun_marks.tsv) share: the escaping of
// their tab-separated fields, the rule that decides whether their owner is checked, and the
// atomic, optionally protected save.
#pragma once

#include <string>
#include <vector>

namespace corvantis {

// The lines of a text split at LF, one CR at each line's end dropped; a leading byte-order mark is
// kept (it makes a header line wrong). Text ending in LF gives no empty last line.
std::vector<std::string> splitDataFileLines(const std::string& text);

// "\" -> "\\", TAB -> "\t", LF -> "\n", CR -> "\r"; any other unit below 0x20 and every surrogate
// unit -> "\u" and four lower-case hex digits; everything else as it is.
std::wstring escapeTsvField(const std::wstring& text);
// Undoes escapeTsvField. "\u" takes the next four characters as hex (up to the first non-hex one);
// "\u" with fewer than four after it, and a backslash before any other character, give that
// character; a backslash at the very end stays.
std::wstring unescapeTsvField(const std::wstring& text);

// A data file at this path must be owned by SYSTEM or Administrators to be trusted, and is written
// protected: the process is elevated and the file lies directly in the machine-wide data folder.
bool ownerCheckRequired(const std::wstring& path);

// Writes the bytes to path + ".tmp" (created protected when asked), flushes it and moves it over
// the path. On any failure the temporary file is deleted, the old file stays, and false comes back.
bool writeDataFileAtomically(const std::wstring& path, const std::string& bytes, bool protect);

}  // namespace corvantis
