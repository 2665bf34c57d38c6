/*
 * Works back from a listed entry to the registry value, key, folder or WMI namespace it came from.
 * resolveHijackSource checks the SID and the key text and hands tag and name to parseHijackSource,
 * which finds the table row for the tag, checks scope and name against it and fills the row's path
 * templates. The result is then completed according to the row's source type, including whether
 * the entry can be toggled. An entry that does not fit its row is refused before a path is built
 * from it.
 */
#include "autostart/hijacks/source.h"

#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scan_context.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t kMismatch[] = L"The entry does not match its source: nothing was changed.";

// These five classes also appear in openClasses. The lists are separate because each belongs to
// its own name shape, so a class added here is not accepted there by itself.
const std::vector<std::wstring>& programClasses() {
  static const std::vector<std::wstring> names = {L"exefile", L"batfile", L"cmdfile", L"comfile", L"piffile"};
  return names;
}

const std::vector<std::wstring>& openClasses() {
  static const std::vector<std::wstring> names = {L"exefile", L"batfile",     L"cmdfile", L"comfile", L"htafile",
                                                  L"piffile", L"lnkfile",     L"ms-settings", L"mscfile", L"Folder"};
  return names;
}

// Compares case exactly, which is why the caller passes a name in lower case.
bool endsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Checks the item name by the row's shape and takes {a} and {b} from it.
bool checkShape(HijackShape shape, const std::wstring& name, std::wstring& a, std::wstring& b) {
  switch (shape) {
    case HijackShape::KeyName:
      return isValidKeyName(name);
    case HijackShape::TwoKeyNames:
      return splitTwoKeyNames(name, a, b);
    case HijackShape::SubkeyAndValue: {
      const std::size_t slash = name.find(L'\\');
      if (slash == std::wstring::npos) return false;
      a = name.substr(0, slash);
      b = name.substr(slash + 1);
      // The subkey for disabled items is refused as a section, since the Terminal Server scan does
      // not list it as one either.
      return !a.empty() && a.size() <= 255 && a.find(L'\0') == std::wstring::npos && !equalsNoCase(a, kDisabledSubkey);
    }
    case HijackShape::Guid:
      return isGuidString(name);
    case HijackShape::ProgramClass:
      return isOneOfNoCase(name, programClasses());
    case HijackShape::OpenClass:
      return isOneOfNoCase(name, openClasses());
    case HijackShape::ClrProfilerName:
      return clrProfilerPrefix(name, a);
    case HijackShape::PowerShellProfile:
      return isValidFileName(name) && !isSwitchedOffFileName(name) && endsWith(toLower(name), L"profile.ps1");
    case HijackShape::OfficeStartupFile:
      return isValidFileName(name) && !isSwitchedOffFileName(name) && !equalsNoCase(name, L"desktop.ini");
    case HijackShape::WmiBinding:
      return startsWithNoCase(name, L"__FilterToConsumerBinding.");
    // The remaining shapes set no rule for the name, so it is accepted as it is and both parts
    // stay empty.
    default:
      return true;
  }
}

// The folder of a file row: "{system}", a user's known folder, or an expanded path.
std::wstring fileFolder(const std::wstring& keyPath, bool is32Bit, const std::wstring& sid) {
  // A path that starts with a name in braces is resolved through that name. For a 32-bit row,
  // {system}\x becomes the Windows folder followed by \SysWOW64\x. Names other than system need a
  // user's SID.
  const std::size_t close = keyPath.find(L'}');
  if (!keyPath.empty() && keyPath[0] == L'{' && close != std::wstring::npos) {
    const std::wstring name = keyPath.substr(1, close - 1);
    const std::wstring rest = keyPath.substr(close + 1);
    std::wstring folder;
    if (name == L"system") {
      folder = windowsFolder() + (is32Bit ? L"\\SysWOW64" : L"\\System32");
    } else if (!sid.empty()) {
      folder = userFolderPath(sid, name);
    }
    // If the folder is unknown the result is empty, not the rest alone, which would be a path
    // without its beginning. The caller turns an empty result into a message.
    return folder.empty() ? std::wstring() : folder + rest;
  }
  return userenv::expandFor(keyPath, std::wstring());
}

}  // namespace

// Accepts a single file name only. Separators and the names . and .. are refused, so a name joined
// to a folder stays in that folder. Control characters and names over 255 characters fail too.
bool isValidFileName(const std::wstring& name) {
  if (name.empty() || name.size() > 255 || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c < 32 || std::wstring(L"\\/:*?\"<>|").find(c) != std::wstring::npos) return false;
  }
  return true;
}

// Only one backslash is split off here, and both halves then have to pass as key names. The
// outputs are already written when that check fails, so use them only after a true result.
bool splitTwoKeyNames(const std::wstring& name, std::wstring& a, std::wstring& b) {
  const std::size_t slash = name.find(L'\\');
  if (slash == std::wstring::npos) return false;
  a = name.substr(0, slash);
  b = name.substr(slash + 1);
  return isValidKeyName(a) && isValidKeyName(b);
}

bool clrProfilerPrefix(const std::wstring& name, std::wstring& prefix) {
  for (const wchar_t* candidate : {L"COR_", L"CORECLR_"}) {
    if (equalsNoCase(name, std::wstring(candidate) + L"PROFILER")) {
      // Returns the prefix in its standard spelling, whatever the case of the name: cor_profiler
      // gives COR_.
      prefix = candidate;
      return true;
    }
  }
  return false;
}

bool isOneOfNoCase(const std::wstring& text, const std::vector<std::wstring>& list) {
  for (const std::wstring& item : list) {
    if (equalsNoCase(text, item)) return true;
  }
  return false;
}

std::wstring userFolderPath(const std::wstring& sid, const std::wstring& folderName) {
  return userenv::shellFolder(sid, folderName);
}

// Clears the result first and fills it only after tag, scope and name have passed, so a failed
// call leaves it in its default state.
bool parseHijackSource(const std::wstring& tag, bool userScope, const std::wstring& name, ParsedHijackSource& parsed) {
  parsed = ParsedHijackSource();
  const LocationMatch match = findLocation(tag);
  if (match.row == nullptr) return false;
  const HijackLocation& row = *match.row;
  if (userScope) {
    if ((row.flags & HijackLocationFlag::UserScope) == 0) return false;
    // A 32-bit tag is accepted for a user only if the row lives in the user's classes hive.
    if (match.is32Bit && (row.flags & HijackLocationFlag::UserClassesHive) == 0) return false;
  } else if ((row.flags & HijackLocationFlag::MachineScope) == 0) {
    return false;
  }
  std::wstring a;
  std::wstring b;
  if (!checkShape(row.shape, name, a, b)) return false;
  parsed.keyPath = expandLocationTemplate(userScope ? row.userKey : row.machineKey, match.is32Bit, name, a, b);
  parsed.valueName = expandLocationTemplate(row.valueName, match.is32Bit, name, a, b);
  parsed.is32Bit = match.is32Bit;
  parsed.row = match.row;
  return true;
}

// The message is written only on failure. A false result can still leave the type filled in, so
// callers have to go by the return value.
bool resolveHijackSource(const Entry& entry, HijackSource& source, std::wstring& message) {
  source = HijackSource();
  const bool user = !entry.sid.empty();
  ParsedHijackSource parsed;
  // These checks run for each kind of row. A null character is refused because Windows functions
  // that take null-terminated names would stop there and reach a different key or value.
  if ((user && !isUserSid(entry.sid)) || entry.key.find(L'\0') != std::wstring::npos ||
      !parseHijackSource(entry.source, user, entry.key, parsed)) {
    message = kMismatch;
    return false;
  }
  const HijackLocation& row = *parsed.row;
  source.type = row.sourceType;
  source.is32Bit = parsed.is32Bit;
  switch (row.sourceType) {
    case HijackSourceType::File: {
      const std::wstring folder = fileFolder(parsed.keyPath, parsed.is32Bit, entry.sid);
      if (folder.empty()) {
        message = L"The folder of this file cannot be found.";
        return false;
      }
      source.folder = folder;
      break;
    }
    case HijackSourceType::WmiSubscription:
      source.wmiNamespace = parsed.keyPath;
      break;
    case HijackSourceType::Unchangeable:
      message = equalsNoCase(row.tag, L"Accessibility")
                    ? L"Windows protects its accessibility tools: put Windows' own file back with sfc /scannow."
                    : L"A Winsock provider goes with its program's uninstall, or with netsh winsock reset.";
      return false;
    default:
      source.root = user ? HKEY_USERS : HKEY_LOCAL_MACHINE;
      source.view = user ? 0 : KEY_WOW64_64KEY;
      source.keyPath = user ? entry.sid +
                                  ((row.flags & HijackLocationFlag::UserClassesHive) ? L"_Classes\\" : L"\\") +
                                  parsed.keyPath
                            : parsed.keyPath;
      source.valueName = parsed.valueName;
      if (row.sourceType == HijackSourceType::ValueGroup) {
        std::wstring prefix;
        clrProfilerPrefix(entry.key, prefix);
        // One profiler entry stands for five variables. For COR_PROFILER the items run from
        // COR_ENABLE_PROFILING to COR_PROFILER_PATH_64, matching the list in
        // scan_session_manager.cpp.
        for (const wchar_t* suffix :
             {L"ENABLE_PROFILING", L"PROFILER", L"PROFILER_PATH", L"PROFILER_PATH_32", L"PROFILER_PATH_64"}) {
          source.items.push_back(prefix + suffix);
        }
      }
      break;
  }
  source.separator = row.separator;
  source.windowsDefault = row.windowsDefault;
  // Stores the address of the list and makes no copy, so the row's function has to return a
  // reference to a list that outlives the source.
  source.windowsOwnItems = row.windowsOwnItems ? &row.windowsOwnItems() : nullptr;
  source.itemValue = row.itemValue ? row.itemValue : L"";
  source.switchedOffInsideKey =
      row.sourceType == HijackSourceType::Key && (row.itemValue != nullptr || row.shape == HijackShape::TwoKeyNames);
  // Three kinds of row cannot be toggled: those with a Windows default, WMI subscriptions, and
  // keys not marked for toggling by rename. Other rows keep the default setting of HijackSource.
  if (row.windowsDefault != nullptr || row.sourceType == HijackSourceType::WmiSubscription ||
      (row.sourceType == HijackSourceType::Key && (row.flags & HijackLocationFlag::KeyRenameToggle) == 0)) {
    source.canToggle = false;
  }
  return true;
}

// True only for a single value whose row has a Windows default equal to the text, ignoring case
// and outer spaces. An entry of another kind, or one that cannot be resolved, gives false, and the
// reason is dropped.
bool holdsHijackDefault(const Entry& entry, const std::wstring& text) {
  if (entry.kind != Kind::Hijacks) return false;
  HijackSource source;
  std::wstring ignored;
  if (!resolveHijackSource(entry, source, ignored)) return false;
  if (source.type != HijackSourceType::OneValue || source.windowsDefault == nullptr) return false;
  return equalsNoCase(trim(text), source.windowsDefault);
}

}  // namespace corvantis::autostart
