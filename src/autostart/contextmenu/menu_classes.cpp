/*
 * Turns class keys, verbs, entry states and registry text into the words shown for a context-menu
 * entry. One static table feeds the list of classes to scan, their descriptions and the verbs
 * reserved for Windows, so the three stay in step. A text that names a menu entry goes through
 * menuText, which expands it for the user, turns away remote locations and only then calls the
 * loader, which a seam can replace. Both ClassesHive constructors copy their paths from the
 * registry layout in force at that moment, so a hive keeps that layout even if another is
 * installed later.
 */
#include "autostart/contextmenu/menu_classes.h"

#include <algorithm>
#include <array>

#include "autostart/cmdline/locations.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/userenv/user_env.h"
#include "core/seam.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

struct MenuClassRow {
  const wchar_t* name;
  const wchar_t* shows;
  std::vector<const wchar_t*> windowsVerbs;
};

// Row order is scan order, because menuClasses copies the names from here. A row with an empty
// verb list makes isWindowsMenuVerb answer false for whatever verb is asked about in that class.
const std::vector<MenuClassRow>& classRows() {
  static const std::vector<MenuClassRow> rows = [] {
    const std::vector<const wchar_t*> programVerbs = {L"open",    L"openas", L"edit",     L"print",
                                                      L"printto", L"runas",  L"runasuser"};
    return std::vector<MenuClassRow>{
        {L"*", L"any file", {}},
        {L"AllFilesystemObjects", L"any file or folder", {}},
        {L"Directory", L"a folder", {L"find"}},
        {L"Directory\\Background", L"empty space in a folder", {}},
        {L"Folder",
         L"any folder, also Libraries and This PC",
         {L"open", L"explore", L"opennewprocess", L"opennewtab", L"opennewwindow", L"pintohome"}},
        {L"Drive", L"a drive", {L"find"}},
        {L"DesktopBackground", L"empty space on the desktop", {}},
        {L"exefile", L"a program (.exe)", programVerbs},
        {L"lnkfile", L"a shortcut", programVerbs},
    };
  }();
  return rows;
}

// Compares without case, as registry key names do. The pointer stays valid for the whole run
// because it points into a static table that is never changed.
const MenuClassRow* findClass(const std::wstring& menuClass) {
  for (const MenuClassRow& row : classRows()) {
    if (equalsNoCase(row.name, menuClass)) return &row;
  }
  return nullptr;
}

Seam<bool(const std::wstring&, std::wstring&)>& loaderSeam() {
  static Seam<bool(const std::wstring&, std::wstring&)> seam;
  return seam;
}

// SHLoadIndirectString, imported by ordinal as older shlwapi versions export it only that way.
bool loadIndirectString(const std::wstring& source, std::wstring& text) {
  text.clear();
  // A replacement is asked before the real function is looked up, so shlwapi.dll is not loaded
  // here while one is installed.
  if (auto replacement = loaderSeam().current()) return (*replacement)(source, text);
  using Loader = HRESULT(WINAPI*)(const wchar_t*, wchar_t*, UINT, void**);
  static const Loader loader = [] {
    // The flag limits the search to System32, so a file of the same name beside the program is not
    // picked up. The lookup runs once: the module is never freed, which keeps the pointer valid,
    // and a failed lookup is remembered as null for the rest of the run.
    HMODULE module = LoadLibraryExW(L"shlwapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<Loader>(GetProcAddress(module, MAKEINTRESOURCEA(487))) : nullptr;
  }();
  if (loader == nullptr) return false;
  std::array<wchar_t, 1024> buffer{};
  if (FAILED(loader(source.c_str(), buffer.data(), static_cast<UINT>(buffer.size()), nullptr))) return false;
  // Forces an end mark so that the assignment below cannot read past the buffer; a text therefore
  // has at most 1023 characters.
  buffer.back() = L'\0';
  text = buffer.data();
  return true;
}

// The file part of the text after an indirect string's "@": inside braces, inside quotes, or
// before the first comma; a missing closing mark takes the rest.
std::wstring indirectFilePart(const std::wstring& afterAt) {
  const std::wstring rest = trim(afterAt);
  if (rest.empty()) return rest;
  if (rest.front() == L'{' || rest.front() == L'"') {
    const wchar_t closing = rest.front() == L'{' ? L'}' : L'"';
    const std::size_t end = rest.find(closing, 1);
    // For "C:\a,b.dll",-5 with its quotes, the closing quote is at index 11, so 10 characters are
    // taken and the comma inside the name survives.
    return trim(rest.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1));
  }
  return trim(rest.substr(0, rest.find(L',')));
}

// A doubled "\" or "/" that is no "\\?\" or "\\.\" device prefix: a path to another computer. The
// slashes right after a scheme's ":" are passed over; the scheme itself was judged before.
bool holdsNetworkPath(const std::wstring& text) {
  // Stops two short of the end so that both look-aheads stay in range. In @\\srv\a.dll the pair at
  // index 1 is followed by "s", which gives true.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == L':' && text[i + 1] == L'/') {
      while (i + 1 < text.size() && text[i + 1] == L'/') ++i;
      continue;
    }
    const bool doubled = (text[i] == L'\\' && text[i + 1] == L'\\') || (text[i] == L'/' && text[i + 1] == L'/');
    if (doubled && text[i + 2] != L'?' && text[i + 2] != L'.') return true;
  }
  return false;
}

}  // namespace

ClassesHive::ClassesHive() {
  const auto places = menuRegistryPlaces();
  root = places->machineRoot;
  classesPath = places->machineClasses();
  user = L"Machine";
}

// A SID of S-1-5-21-1 with an empty prefix gives classesPath S-1-5-21-1_Classes and userKey
// S-1-5-21-1. The SID must not be empty, or isMachine would take this hive for the machine's.
ClassesHive::ClassesHive(const userenv::UserHive& hive) {
  const auto places = menuRegistryPlaces();
  root = places->usersRoot;
  classesPath = places->userClasses(hive.sid);
  sid = hive.sid;
  user = hive.account.empty() ? hive.sid : hive.account;
  userKey = places->userKey(hive.sid);
}

const std::vector<std::wstring>& menuClasses() {
  static const std::vector<std::wstring> names = [] {
    std::vector<std::wstring> list;
    for (const MenuClassRow& row : classRows()) list.emplace_back(row.name);
    return list;
  }();
  return names;
}

std::wstring describeMenuClass(const std::wstring& menuClass) {
  const MenuClassRow* row = findClass(menuClass);
  return row ? std::wstring(row->shows) : menuClass;
}

// The answer depends on the class: "find" is reserved under Directory but not under
// Directory\Background. Case is ignored, and a class outside the table reserves nothing.
bool isWindowsMenuVerb(const std::wstring& menuClass, const std::wstring& verb) {
  const MenuClassRow* row = findClass(menuClass);
  if (row == nullptr) return false;
  return std::any_of(row->windowsVerbs.begin(), row->windowsVerbs.end(),
                     [&](const wchar_t* reserved) { return equalsNoCase(reserved, verb); });
}

std::wstring describeMenuEntryState(const std::wstring& menuClass, const MenuEntryState& state) {
  // Indexed by MenuEntryState's enum values, so the order here must follow that enum. Slot 0 is
  // null because a shown entry adds no state text; the range check below keeps that slot and
  // unknown values from being used.
  static const wchar_t* const stateTexts[] = {
      nullptr,
      L"switched off (LegacyDisable)",
      L"switched off the way CCleaner does",
      L"switched off by ContextMenuManager",
      L"set aside under shellex\\-ContextMenuHandlers",
      L"set aside by Autoruns",
      L"on the Windows block list (hidden in every menu)",
  };
  // The place always comes first. Directory with state 1 and subMenu set gives "Explorer
  // right-click on a folder · switched off (LegacyDisable) · opens a sub-menu".
  std::vector<std::wstring> parts{L"Explorer right-click on " + describeMenuClass(menuClass)};
  if (state.state >= 1 && state.state <= 6) parts.emplace_back(stateTexts[state.state]);
  if (state.shiftOnly) parts.emplace_back(L"Shift+right-click only");
  if (state.subMenu) parts.emplace_back(L"opens a sub-menu");
  if (state.only32Bit) parts.emplace_back(L"32-bit programs only");
  if (state.noProgram) parts.emplace_back(L"Explorer skips it: no program is registered for it");
  if (state.notApproved) parts.emplace_back(L"Explorer skips it: not approved under the shell extension policy");
  if (!state.otherRegistrations.empty()) parts.push_back(L"loads another file for " + state.otherRegistrations);
  if (state.windowsProtectsKey) parts.emplace_back(L"Windows protects its key");
  if (state.blocked) parts.emplace_back(L"Explorer applies changes after a restart");
  std::wstring text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += L" \u00B7 " + parts[i];
  return text;
}

std::wstring menuText(const std::wstring& value, const std::wstring& userSid) {
  const std::wstring trimmed = trim(value);
  if (trimmed.empty() || trimmed.front() != L'@') return trimmed;
  // Expansion has to come before the checks below, so that a variable whose value is a network
  // path is judged by that value and not by its name.
  const std::wstring expanded = userenv::expandFor(trimmed, userSid);
  const std::wstring afterAt = expanded.empty() || expanded.front() != L'@' ? expanded : expanded.substr(1);
  // No network location is ever opened for a menu text.
  if (cmdline::isRemotePath(afterAt) || cmdline::isRemotePath(indirectFilePart(afterAt)) ||
      holdsNetworkPath(expanded)) {
    return std::wstring();
  }
  std::wstring text;
  if (!loadIndirectString(expanded, text)) return std::wstring();
  return text;
}

std::wstring indirectStringFile(const std::wstring& value) {
  const std::wstring trimmed = trim(value);
  // A lone "@" and the "@{" form both give an empty result.
  if (trimmed.size() < 2 || trimmed[0] != L'@' || trimmed[1] == L'{') return std::wstring();
  return indirectFilePart(trimmed.substr(1));
}

std::wstring stripAccelerators(const std::wstring& text) {
  std::wstring result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "&Open" becomes "Open" and "A && B" becomes "A & B". The extra step over the second mark
    // keeps it from being read as the start of a new one, so "&&&X" ends as "&X".
    if (text[i] != L'&') {
      result += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == L'&') {
      result += L'&';
      ++i;
    }
  }
  return trim(result);
}

cmdline::CommandAnalysis analyseResourceFile(const std::wstring& file, const std::wstring& userSid) {
  std::wstring path = trim(file);
  // The size test keeps a lone quote from counting as both the opening and the closing one; it
  // falls to the next branch, becomes empty and yields an empty analysis.
  if (path.size() > 1 && path.front() == L'"' && path.back() == L'"') {
    path = trim(path.substr(1, path.size() - 2));
  } else if (!path.empty() && path.front() == L'"') {
    path = trim(path.substr(1));
  }
  if (path.empty()) return {};
  // Quoted again so that a path with spaces is analysed as one file, not as a program followed by
  // arguments. Whatever describes a command line is then cleared, and three flags about the file
  // and its location are kept.
  cmdline::CommandAnalysis analysis = cmdline::analyse(L"\"" + path + L"\"", userSid);
  analysis.arguments.clear();
  analysis.payload.clear();
  analysis.flags &= cmdline::remoteLocation | cmdline::missingFile | cmdline::userWritable;
  return analysis;
}

IndirectStringLoader setIndirectStringLoader(IndirectStringLoader loader) {
  return loaderSeam().replace(std::move(loader));
}

}  // namespace corvantis::autostart
