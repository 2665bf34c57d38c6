/*
 * Splits a stored command into program and arguments and turns either into a full local path. The
 * split takes quotes and bare first words at face value; only an unquoted path with blanks is
 * mapped, probed on disk and, failing that, cut at a known extension. Resolution then maps system
 * prefixes again and sends bare names to the search folders and relative paths to the working
 * folder. Disk checks for existence go through one helper that refuses remote paths first. The
 * thread's search note, when set, supplies the working folder and changes the probing order, so it
 * must be in place before these steps run.
 */
#include "autostart/cmdline/resolution.h"

#include <cwctype>

#include "autostart/analysis_platform.h"
#include "autostart/cmdline/locations.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::cmdline {

// Not owned: whoever points it at a note must reset it before that note goes out of scope. The
// unquoted probe also writes its finding back through it.
thread_local SearchNote* activeSearchNote = nullptr;

namespace {

using autostart::analysisPlatform;

constexpr std::size_t kMaxProbedText = 4096;
// Counts disk checks, not candidates: a candidate without an extension can use two.
constexpr int kMaxProbes = 64;
constexpr std::size_t kMaxSearchedName = 260;
const wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Entries in both extension lists must be lower case with their dot, since they are compared
// exactly with what extensionOf returns.
const std::vector<std::wstring>& programSplitExtensions() {
  static const std::vector<std::wstring> list = {L".exe", L".com", L".bat", L".cmd",
                                                 L".scr", L".dll", L".sys", L".cpl"};
  return list;
}

const std::vector<std::wstring>& runnableExtensions() {
  static const std::vector<std::wstring> list = {
      L".exe", L".com", L".scr", L".pif", L".dll", L".ocx", L".cpl", L".sys", L".bat", L".cmd", L".ps1", L".psm1", L".vbs",
      L".vbe", L".js",  L".jse", L".wsf", L".wsh", L".hta", L".sct", L".inf", L".msi", L".jar", L".py",  L".pyw", L".lnk"};
  return list;
}

bool hasSeparatorOrColon(const std::wstring& text) { return text.find_first_of(L"\\/:") != std::wstring::npos; }

bool isBlankOrTab(wchar_t c) { return c == L' ' || c == L'\t'; }

bool existsAsFile(const std::wstring& path) {
  const DWORD attributes = analysisPlatform().fileAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A local drive path naming an existing file (the only kind of path ever probed).
bool isProbedFile(const std::wstring& path) {
  // The order is essential: the attributes are read only after the path has proved local, so a
  // stored command cannot cause a network access here.
  return isDrivePath(path) && !isRemotePath(path) && existsAsFile(path);
}

std::wstring slashesToBackslashes(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  return text;
}

// Replaces the path by its full form when it holds "\." (GetFullPathNameW), else leaves it.
std::wstring resolveDotParts(const std::wstring& path) {
  // Finds "\.\" and "\..\" parts alike. A name such as \.config triggers the call too, which
  // leaves it as it is; if the call fails, the path is kept as written.
  if (path.find(L"\\.") == std::wstring::npos) return path;
  const std::wstring full = analysisPlatform().fullPathName(path);
  return full.empty() ? path : full;
}

std::wstring joinToFolder(const std::wstring& folder, const std::wstring& name) {
  return stripTrailingSlashes(folder) + L"\\" + name;
}

// A bare name is searched for, a relative path is joined to the working folder, and other forms
// stay as mapped. When nothing is found the text still comes back, so a result is no proof that
// the file exists.
std::wstring resolveWith(const std::wstring& text, const std::wstring& defaultExtension) {
  std::wstring path = mapSystemFolders(text, windowsFolder());
  if (path.empty()) return path;
  if (!hasSeparatorOrColon(path)) {
    std::wstring found = findOnSearchPath(path, defaultExtension);
    return found.empty() ? unresolvedName(path) : found;
  }
  // Needs a separator, no leading one and no colon: tools\a.exe qualifies, while \tools\a.exe and
  // C:a.exe do not.
  const bool relative = path.find_first_of(L"\\/") != std::wstring::npos && path[0] != L'\\' && path[0] != L'/' &&
                        path.find(L':') == std::wstring::npos;
  if (relative) {
    std::wstring joined = inWorkingFolder(path);
    if (!joined.empty()) path = joined;
  }
  // The path as written wins if it exists. Otherwise C:\Tools\run becomes C:\Tools\run.exe, but
  // only when that file is there.
  if (!defaultExtension.empty() && extensionOf(path).empty() && isDrivePath(path) && !isLocalFile(path) &&
      isLocalFile(path + defaultExtension)) {
    path += defaultExtension;
  }
  return path;
}

}  // namespace

std::wstring windowsFolder() { return analysisPlatform().windowsFolder(); }
std::wstring system32Folder() { return analysisPlatform().system32Folder(); }
std::wstring sysWow64Folder() { return analysisPlatform().sysWow64Folder(); }

std::wstring extensionOf(const std::wstring& path) {
  const std::size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || dot + 1 == path.size()) return std::wstring();
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos && separator > dot) return std::wstring();
  return lowerCasedCopy(path.substr(dot));
}

bool hasExtensionIn(const std::wstring& path, const std::vector<std::wstring>& extensions) {
  const std::wstring extension = extensionOf(path);
  if (extension.empty()) return false;
  for (const std::wstring& candidate : extensions) {
    if (extension == candidate) return true;
  }
  return false;
}

bool endsWithFolded(const std::wstring& text, const std::wstring& suffix) {
  if (text.size() < suffix.size()) return false;
  const std::size_t offset = text.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::towlower(text[offset + i]) != std::towlower(suffix[i])) return false;
  }
  return true;
}

bool isLocalFile(const std::wstring& path) { return isProbedFile(path); }

std::wstring normalisedPath(const std::wstring& path) {
  std::wstring text = slashesToBackslashes(mapSystemFolders(trimAndUnquote(path), windowsFolder()));
  // Placed before the calls below because looking up a long name reads the disk, which must not
  // happen for a remote path.
  if (!isDrivePath(text) || isRemotePath(text)) return std::wstring();
  text = resolveDotParts(text);
  if (text.find(L'~') != std::wstring::npos) {
    // Long names can be looked up only for what exists; on failure the short form stays, so the
    // result may still hold a "~".
    const std::wstring longForm = analysisPlatform().longPathName(text);
    if (!longForm.empty()) text = longForm;
  }
  return toLower(text);
}

bool isTrustedInstallerFile(const std::wstring& path) {
  const std::wstring normal = normalisedPath(path);
  if (normal.empty()) return false;
  // The folder test comes first, so a file elsewhere never has its owner read. With an empty
  // Windows folder isInsideFolder gives false, and so does this.
  if (!isInsideFolder(normal, windowsFolder()) || !isProbedFile(normal)) return false;
  std::wstring owner;
  if (!analysisPlatform().fileOwner(normal, owner)) return false;
  return owner == kTrustedInstallerSid;
}

// Leaves `path` untouched on false. The extension is checked before the disk, so ordinary
// arguments cost no probe.
bool runnableFileArgument(const std::wstring& argument, std::wstring& path) {
  const std::wstring mapped = mapSystemFolders(trimAndUnquote(argument), windowsFolder());
  if (!isDrivePath(mapped) || !hasExtensionIn(mapped, runnableExtensions()) || !isProbedFile(mapped)) return false;
  path = mapped;
  return true;
}

ProgramSplit splitProgram(const std::wstring& command) {
  ProgramSplit split;
  const std::wstring text = trimSpaceAndNul(command);
  if (text.empty()) return split;
  if (text[0] == L'"') {
    const std::size_t closing = text.find(L'"', 1);
    // Without a closing quote the whole rest is the program and there are no arguments.
    if (closing == std::wstring::npos) {
      split.program = trimSpaceAndNul(text.substr(1));
    } else {
      split.program = trimSpaceAndNul(text.substr(1, closing - 1));
      split.arguments = trimSpaceAndNul(text.substr(closing + 1));
    }
    return split;
  }
  // Text that starts with an option has no program; all of it is kept as arguments.
  if (text[0] == L'/' || text[0] == L'-') {
    split.arguments = text;
    return split;
  }
  const std::size_t blank = text.find_first_of(L" \t");
  if (blank == std::wstring::npos) {
    split.program = text;
    return split;
  }
  const std::wstring firstWord = text.substr(0, blank);
  // A first word without separator or colon, as in cmd /c x, is the program and needs no disk
  // check.
  if (!hasSeparatorOrColon(firstWord)) {
    split.program = firstWord;
    split.arguments = trimSpaceAndNul(text.substr(blank));
    return split;
  }
  const std::wstring mapped = mapSystemFolders(text, windowsFolder());
  // Both helpers fill the split only when they succeed, so the fallback below starts from an empty
  // one. Their result comes from the mapped text, the fallback from the text as written.
  if (probeUnquotedProgram(mapped, split) || splitUnquotedProgram(mapped, split)) return split;
  split.program = firstWord;
  split.arguments = trimSpaceAndNul(text.substr(blank));
  return split;
}

// Each blank and the end of the text is a possible end of the program. For C:\Program
// Files\App\a.exe /s these are 10, 26 and 29. Longest first, 29 is tried as written and with
// ".exe" added, then 26 hits and "/s" is left as arguments. Shortest first, C:\Program.exe would
// be tried before it.
bool probeUnquotedProgram(const std::wstring& text, ProgramSplit& split) {
  if (text.size() > kMaxProbedText || !isDrivePath(text) || isRemotePath(text)) return false;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isBlankOrTab(text[i])) ends.push_back(i);
  }
  ends.push_back(text.size());

  SearchNote* note = activeSearchNote;
  const bool shortestFirst = note != nullptr && note->probeAll;
  bool found = false;
  int probes = 0;
  for (std::size_t n = 0; n < ends.size() && probes < kMaxProbes; ++n) {
    const std::size_t end = shortestFirst ? ends[n] : ends[ends.size() - 1 - n];
    const std::wstring candidate = trimSpaceAndNul(text.substr(0, end));
    if (!isDrivePath(candidate)) continue;
    ++probes;
    std::wstring hit;
    if (isProbedFile(candidate)) {
      hit = candidate;
    } else if (extensionOf(candidate).empty() && probes < kMaxProbes) {
      ++probes;
      if (isProbedFile(candidate + L".exe")) hit = candidate + L".exe";
    }
    if (hit.empty()) continue;
    if (!shortestFirst) {
      split.program = hit;
      split.arguments = trimSpaceAndNul(text.substr(end));
      return true;
    }
    // The first, shorter hit stays in the split; a second one only marks the note as ambiguous and
    // ends the search.
    if (found) {
      note->ambiguous = true;
      break;
    }
    found = true;
    split.program = hit;
    split.arguments = trimSpaceAndNul(text.substr(end));
  }
  return found;
}

// In C:\My Tools\run.exe -q the word C:\My has no listed extension, Tools\run.exe ends the
// program, and -q becomes the arguments.
bool splitUnquotedProgram(const std::wstring& text, ProgramSplit& split) {
  std::size_t position = 0;
  bool first = true;
  while (position < text.size()) {
    while (position < text.size() && isBlankOrTab(text[position])) ++position;
    if (position >= text.size()) break;
    std::size_t end = position;
    while (end < text.size() && !isBlankOrTab(text[end])) ++end;
    const std::wstring word = text.substr(position, end - position);
    // An option or a quoted word after the first means that the arguments have begun, so an
    // extension found later would belong to them and not to the program.
    if (!first && (word[0] == L'/' || word[0] == L'-' || word[0] == L'"')) return false;
    if (hasExtensionIn(word, programSplitExtensions())) {
      split.program = trimSpaceAndNul(text.substr(0, end));
      split.arguments = trimSpaceAndNul(text.substr(end));
      return true;
    }
    first = false;
    position = end;
  }
  return false;
}

std::wstring mapSystemFolders(const std::wstring& input, const std::wstring& windows) {
  std::wstring text = trimSpaceAndNul(input);
  for (const wchar_t* prefix : {L"\\??\\", L"\\\\?\\", L"\\\\.\\"}) {
    // All three prefixes have 4 characters. They are removed only before a drive path, so
    // \\?\UNC\server\share keeps its prefix and is still recognised as remote.
    if (startsWithFolded(text, prefix) && isDrivePath(text.substr(4))) {
      text = text.substr(4);
      break;
    }
  }
  if (startsWithFolded(text, L"\\SystemRoot\\")) {
    // "\SystemRoot\" has 12 characters; cutting 11 keeps its last backslash as the joint:
    // C:\Windows + \system32\x.sys. The next branch cuts 12 of 13 in the same way.
    text = windows + text.substr(11);
  } else if (startsWithFolded(text, L"%SystemRoot%\\")) {
    text = windows + text.substr(12);
  } else if (startsWithFolded(text, L"system32\\") || startsWithFolded(text, L"syswow64\\")) {
    text = windows + L"\\" + text;
  }
  if (!windows.empty()) {
    const std::wstring sysnative = windows + L"\\Sysnative\\";
    // Runs after the steps above, so %SystemRoot%\Sysnative\cmd.exe is mapped as well. Sysnative
    // exists only in the view of 32-bit processes, and a 64-bit probe would not find it.
    if (startsWithFolded(text, sysnative)) text = windows + L"\\System32\\" + text.substr(sysnative.size());
  }
  return text;
}

// Quotes are not removed here, since splitProgram has already done so; a payload argument may
// still carry them.
std::wstring resolveProgram(const std::wstring& programText) { return resolveWith(programText, L".exe"); }

std::wstring resolvePayload(const std::wstring& text, const std::wstring& defaultExtension) {
  return resolveWith(trimAndUnquote(text), defaultExtension);
}

std::wstring findOnSearchPath(const std::wstring& name, const std::wstring& defaultExtension) {
  if (name.empty() || hasSeparatorOrColon(name) || name.size() > kMaxSearchedName) return std::wstring();
  const bool hasExtension = !extensionOf(name).empty();
  const std::wstring candidate = hasExtension ? name : name + defaultExtension;
  // The native folders before SysWOW64: a 64-bit caller never finds the 32-bit copies there first
  // (explorer.exe lives in the Windows folder and in SysWOW64, not in System32).
  const std::wstring folders[] = {system32Folder(), activeSearchNote ? activeSearchNote->workingFolder : std::wstring(),
                                  windowsFolder(), sysWow64Folder()};
  for (const std::wstring& folder : folders) {
    // Empty without a note or without a SysWOW64 folder. A remote working folder gets past this
    // line but is refused by isProbedFile.
    if (folder.empty()) continue;
    const std::wstring joined = joinToFolder(folder, candidate);
    if (isProbedFile(joined)) return joined;
  }
  const std::wstring machinePath = machineWritableFolders().searchPath;
  if (machinePath.empty()) return std::wstring();
  // The default extension is passed on only when the name has none. The result is checked again
  // below, since it may be empty or name a folder.
  const std::wstring found = analysisPlatform().searchPath(machinePath, name, hasExtension ? L"" : defaultExtension);
  return isProbedFile(found) ? found : std::wstring();
}

std::wstring inWorkingFolder(const std::wstring& relativePath) {
  const SearchNote* note = activeSearchNote;
  if (note == nullptr || note->workingFolder.empty() || relativePath.empty()) return std::wstring();
  std::wstring joined = slashesToBackslashes(joinToFolder(note->workingFolder, relativePath));
  // Only a drive path has its dot parts resolved; a remote working folder is joined as text alone.
  if (isDrivePath(joined)) joined = resolveDotParts(joined);
  return joined;
}

std::wstring unresolvedName(const std::wstring& name) {
  const std::wstring joined = inWorkingFolder(name);
  // With the working folder \\server\share, run.exe becomes \\server\share\run.exe, so later tests
  // see that it is remote. For a local folder the bare name stays, because the search has already
  // looked there.
  if (!joined.empty() && isRemotePath(joined)) return joined;
  return name;
}

}  // namespace corvantis::cmdline
