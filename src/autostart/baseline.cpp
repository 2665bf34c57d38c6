// The autostart baseline and its file autoruns_seen.tsv: what was seen, when it was first reported
// as new, and a short text of what it runs.
#include <algorithm>

#include "autostart/autostart_monitor.h"
#include "autostart/data_files.h"
#include "config/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

// parse compares this with the first line of the file, so it must stay equal to the first line of
// the header in kBaselineEnds.
constexpr char kHeader[] = "# Corvantis autostart baseline 1";
// The header opens the file as before; the line after it tells a file that must end with the
// closing line from one an older version wrote.
constexpr FileEnds kBaselineEnds{"# Corvantis autostart baseline 1\n# whole when its last line is: # end\n", "# end",
                                 "\n"};
constexpr std::uint64_t kBaselineLimit = 0x10000000;  // 256 MiB

// Reads decimal digits up to the first other character; none gives 0.
std::uint64_t leadingNumber(const std::wstring& text) {
  // For example 42abc gives 42 and x1 gives 0, so a damaged number field does not make the file
  // unreadable.
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

}  // namespace

// Joins what the entry runs and whether it is disabled. Command a.exe with image C:\a.exe, no
// payload and not disabled gives a.exe|C:\a.exe||0; disabling it changes the last character to 1,
// and so the text.
std::wstring AutostartMonitor::entryText(const autostart::Entry& entry) {
  return entry.command + L"|" + entry.image + L"|" + entry.payload +
         ((entry.flags & autostart::EntryFlag::disabled) ? L"|1" : L"|0");
}

// out is emptied first, so after false it holds no entries of an earlier load. Lines of an unknown
// shape are skipped and do not fail the file.
bool AutostartMonitor::Baseline::parse(const std::string& bytes, Baseline& out) {
  out = Baseline();
  if (completenessOf(bytes, kBaselineEnds) == FileCompleteness::cutShort) return false;
  const std::vector<std::string> lines = splitDataFileLines(bytes);
  if (lines.empty() || lines[0] != kHeader) return false;
  // A file without a "parser2" line holds no kind made by the current rules.
  out.parser2 = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // The line is split while its fields are still escaped, since a tab that belongs to a field
    // must not count as a separator. Each text field is unescaped afterwards.
    const std::vector<std::wstring> fields = split(fromUtf8(lines[i]), L'\t');
    // The number of fields keeps settings and entries apart: an entry has three, so one whose key
    // happens to be kinds is still read as an entry.
    if (fields.size() == 2 && fields[0] == L"kinds") {
      out.kinds = static_cast<std::uint32_t>(leadingNumber(fields[1])) & autostart::allKindsMask;
    } else if (fields.size() == 2 && fields[0] == L"parser2") {
      out.parser2 = static_cast<std::uint32_t>(leadingNumber(fields[1])) & autostart::allKindsMask;
    } else if (fields.size() == 2 && fields[0] == L"unread") {
      std::wstring prefix = unescapeTsvField(fields[1]);
      if (!prefix.empty()) out.unread.insert(std::move(prefix));
    } else if (fields.size() == 3 && !fields[0].empty()) {
      BaselineEntry entry;
      entry.firstSeen = leadingNumber(fields[1]);
      entry.text = unescapeTsvField(fields[2]);
      // When a key occurs twice, the later line replaces the earlier one.
      out.entries[unescapeTsvField(fields[0])] = std::move(entry);
    }
  }
  return true;
}

std::string AutostartMonitor::Baseline::serialize(const Baseline& baseline) {
  std::wstring text = L"kinds\t" + std::to_wstring(baseline.kinds) + L"\n";
  text += L"parser2\t" + std::to_wstring(baseline.parser2 & autostart::allKindsMask) + L"\n";
  for (const std::wstring& prefix : baseline.unread) text += L"unread\t" + escapeTsvField(prefix) + L"\n";
  // Pointers to the items are sorted by key, which avoids copying the entries and makes the same
  // baseline give the same bytes whatever order the container has.
  std::vector<const std::pair<const std::wstring, BaselineEntry>*> sorted;
  sorted.reserve(baseline.entries.size());
  for (const auto& item : baseline.entries) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* item : sorted) {
    text += escapeTsvField(item->first) + L"\t" + std::to_wstring(item->second.firstSeen) + L"\t" +
            escapeTsvField(item->second.text) + L"\n";
  }
  return framedFileText(kBaselineEnds, toUtf8(text));
}

// False means there is no usable baseline. setAside is true only when the owner check refused the
// file; a missing, cut short or unparsable file leaves it false.
bool AutostartMonitor::loadBaseline(const std::wstring& path, Baseline& baseline, bool& setAside) {
  setAside = false;
  std::string bytes;
  const OwnedRead read = readOwnedFile(path, bytes, ownerCheckRequired(path), kBaselineLimit);
  if (read == OwnedRead::setAside) {
    setAside = true;
    const std::wstring name = fileNameOf(path);
    logError(L"Autostart: " + name + L" was not written by Corvantis (its owner is neither SYSTEM nor Administrators). " +
             L"It was set aside as " + name + L".untrusted; what starts automatically now is recorded again.");
    return false;
  }
  if (read != OwnedRead::accepted) return false;
  // parse makes the same check, but would only reject the bytes. Making it here first lets the
  // incomplete file be set aside.
  if (completenessOf(bytes, kBaselineEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"what starts automatically now is recorded again, without alerts.");
    return false;
  }
  return Baseline::parse(bytes, baseline);
}

bool AutostartMonitor::saveBaseline(const std::wstring& path, const Baseline& baseline) {
  return writeDataFileAtomically(path, Baseline::serialize(baseline), ownerCheckRequired(path));
}

}  // namespace corvantis
