// Shell verbs of the context-menu scan: one "shell\<verb>" key becomes at most one entry.
#include "autostart/contextmenu/key_tree.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/contextmenu/menu_scan.h"
#include "autostart/registry.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr DWORD kVelocityHideMark = 6527944;  // 0x639BC8: Windows hides the verb by this feature id
// Caps the candidates taken from a SubCommands list and is also the limit given to enumSubkeyNames
// for a submenu key.
constexpr std::size_t kMaxSubCommands = 64;
constexpr wchar_t kCommandStoreShell[] = L"Microsoft\\Windows\\CurrentVersion\\Explorer\\CommandStore\\shell";

// A value's text of any type that reads as text, trimmed; empty otherwise.
std::wstring trimmedText(HKEY key, const wchar_t* name) {
  std::wstring text;
  readRegText(key, name, text);
  return trim(text);
}

}  // namespace

bool hasRegValue(HKEY key, const wchar_t* name) {
  // Null type, data and size pointers ask only whether the value exists, so one with empty data
  // counts as present.
  return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool verbVelocityHidden(HKEY verbKey) {
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  // The size passed in is four bytes, so longer data makes the query fail instead of overrunning
  // the variable. The type test also rejects four REG_BINARY bytes that spell the same number.
  return RegQueryValueExW(verbKey, L"HideBasedOnVelocityId", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(value) && value == kVelocityHideMark;
}

// Finds what a cascading verb runs: collects candidate subverbs and returns the analysis of the
// first whose command yields a program, or an empty analysis if none does. A non-empty SubCommands
// takes precedence, so ExtendedSubCommandsKey is then not followed, even in a user's hive, where
// the list adds no candidates.
cmdline::CommandAnalysis resolveSubMenu(const ClassesHive& hive, HKEY verbKey, const std::wstring& fullPath) {
  const auto places = menuRegistryPlaces();
  const std::wstring subCommands = trimmedText(verbKey, L"SubCommands");
  const std::wstring extendedKey = trimmedText(verbKey, L"ExtendedSubCommandsKey");
  // Each candidate: root, key path, and the SID its command is analysed for (the user's for keys of
  // the user's hive, none for the machine's command store).
  struct Candidate {
    HKEY root;
    std::wstring path;
    std::wstring sid;
  };
  std::vector<Candidate> candidates;
  if (!subCommands.empty()) {
    // The command store is the machine's; a user's "SubCommands" names nothing we may follow.
    if (hive.isMachine()) {
      for (const std::wstring& part : split(subCommands, L';')) {
        const std::wstring item = trim(part);
        // The item is joined into a registry path, so it must pass as a key name first. Past the
        // cap the loop runs on but adds nothing.
        if (!isValidKeyName(item) || candidates.size() >= kMaxSubCommands) continue;
        candidates.push_back(
            {places->machineRoot, places->machineSoftware + L"\\" + kCommandStoreShell + L"\\" + item, {}});
      }
    }
  } else if (extendedKey.find(L"..") == std::wstring::npos) {
    // Without ExtendedSubCommandsKey the subverbs lie under the verb's own shell key. Otherwise
    // the value is relative to the Classes key: Foo\Menu leads to classesPath\Foo\Menu\shell. A
    // value containing ".." is not followed.
    const std::wstring subMenu =
        extendedKey.empty() ? fullPath + L"\\shell" : hive.classesPath + L"\\" + extendedKey + L"\\shell";
    RegKey key;
    if (openRegKey(key, hive.root, subMenu, KEY_READ, 0) == ERROR_SUCCESS) {
      std::vector<std::wstring> names;
      enumSubkeyNames(key.get(), names, kMaxSubCommands);
      for (const std::wstring& name : names) candidates.push_back({hive.root, subMenu + L"\\" + name, hive.sid});
    }
  }
  for (const Candidate& candidate : candidates) {
    std::wstring command;
    if (!readRegString(candidate.root, candidate.path + L"\\command", 0, L"", command) || trim(command).empty()) {
      continue;
    }
    const cmdline::CommandAnalysis analysis = cmdline::analyse(command, candidate.sid);
    if (!analysis.program.empty()) return analysis;
  }
  return {};
}

// Fills image, payload and flags from the command text, then a COM class, then the submenu. Each
// later step runs only while the image is still empty, so their order is the precedence. Flags are
// OR-ed, so those of a command that named no program remain.
void resolveVerbCommand(ContextMenuScan& scan, const ClassesHive& hive, HKEY verbKey, const std::wstring& fullPath,
                        bool hasSubMenu, Entry& entry) {
  // Taken from DelegateExecute, then ExplorerCommandHandler, then DropTarget; text that is not a
  // GUID counts as absent and lets the next place be tried.
  std::wstring clsid;
  RegKey commandKey;
  if (openRegKey(commandKey, hive.root, fullPath + L"\\command", KEY_READ, 0) == ERROR_SUCCESS) {
    std::wstring command;
    readRegText(commandKey.get(), L"", command);
    if (!trim(command).empty()) entry.command = command;
    const std::wstring delegate = trimmedText(commandKey.get(), L"DelegateExecute");
    if (isGuidString(delegate)) clsid = delegate;
  }
  if (clsid.empty()) {
    const std::wstring handler = trimmedText(verbKey, L"ExplorerCommandHandler");
    if (isGuidString(handler)) clsid = handler;
  }
  if (clsid.empty()) {
    std::wstring dropTarget;
    readRegString(hive.root, fullPath + L"\\DropTarget", 0, L"CLSID", dropTarget);
    if (isGuidString(trim(dropTarget))) clsid = trim(dropTarget);
  }
  if (!entry.command.empty()) {
    const cmdline::CommandAnalysis analysis = cmdline::analyse(entry.command, hive.sid);
    entry.image = analysis.program;
    entry.payload = analysis.payload;
    entry.flags |= analysis.flags;
  }
  if (entry.image.empty() && !clsid.empty()) {
    const ServerInfo& info = resolveHandlerServer(scan.serverCache, hive, clsid);
    entry.image = info.server.program;
    entry.payload = info.server.payload;
    entry.flags |= info.server.flags;
    // Without command text the CLSID is shown as the command, even when the server lookup gave no
    // program.
    if (entry.command.empty()) entry.command = clsid;
  }
  if (entry.image.empty() && hasSubMenu) {
    const cmdline::CommandAnalysis analysis = resolveSubMenu(hive, verbKey, fullPath);
    entry.image = analysis.program;
    entry.payload = analysis.payload;
    entry.flags |= analysis.flags;
  }
}

void readMenuVerb(ContextMenuScan& scan, const ClassesHive& hive, const std::wstring& menuClass,
                  const std::wstring& verbName, const std::wstring& relativePath, std::vector<Entry>& out) {
  if (isWindowsMenuVerb(menuClass, verbName)) return;
  RegKey key;
  if (!openMenuKeyOrReport(scan, hive, relativePath, key)) return;
  const bool legacyDisable = hasRegValue(key.get(), L"LegacyDisable");
  const bool programmaticOnly = hasRegValue(key.get(), L"ProgrammaticAccessOnly");
  const bool velocityHidden = verbVelocityHidden(key.get());
  // Windows never shows such a verb in a menu: nothing to list.
  if (!legacyDisable && (programmaticOnly || velocityHidden)) return;

  MenuEntryState record;
  if (legacyDisable) {
    // LegacyDisable alone or with one of the other two marks gives legacyDisable; all three
    // together give contextMenuManager.
    record.state =
        programmaticOnly && velocityHidden ? MenuEntryState::contextMenuManager : MenuEntryState::legacyDisable;
  }
  Entry entry = makeMenuEntry(hive, menuClass, false, verbName, relativePath);
  record.shiftOnly = hasRegValue(key.get(), L"Extended");
  record.subMenu = hasRegValue(key.get(), L"SubCommands") || hasRegValue(key.get(), L"ExtendedSubCommandsKey");

  std::wstring muiVerb;
  std::wstring defaultValue;
  readRegText(key.get(), L"MUIVerb", muiVerb);
  readRegText(key.get(), L"", defaultValue);
  std::wstring name = stripAccelerators(menuText(muiVerb, hive.sid));
  if (name.empty()) name = stripAccelerators(menuText(defaultValue, hive.sid));
  if (!name.empty()) entry.name = name;

  resolveVerbCommand(scan, hive, key.get(), hive.classesPath + L"\\" + relativePath, record.subMenu, entry);

  const std::wstring resourceFile = indirectStringFile(trim(muiVerb).empty() ? defaultValue : muiVerb);
  cmdline::CommandAnalysis resource;
  if (!resourceFile.empty()) resource = analyseResourceFile(resourceFile, hive.sid);
  // The file holding the menu text becomes the image only when command, class and submenu all gave
  // none.
  if (entry.image.empty() && !resource.program.empty()) {
    entry.image = resource.program;
    entry.payload = resource.payload;
    entry.flags |= resource.flags;
  }
  if (legacyDisable) entry.flags |= EntryFlag::disabled;

  bool windowsOwn = false;
  // Only a machine verb whose code lies in a file can count as Windows' own. The payload is tested
  // in preference to the image, because a host program's signature says nothing about what it
  // runs; an analysed host without a payload therefore does not qualify. The resource file must
  // pass too.
  if (hive.isMachine() && !(entry.flags & cmdline::codeInCommand) &&
      (!(entry.flags & cmdline::hostAnalysed) || !entry.payload.empty())) {
    windowsOwn =
        isWindowsOwnFile(entry.payload.empty() ? entry.image : entry.payload) && isWindowsOwnFile(resource.program);
  }
  // This gets record by non-const reference and may change it, so it has to run before the detail
  // text is built.
  applyWindowsProtection(entry, record, windowsOwn, key.get());
  entry.detail = describeMenuEntryState(menuClass, record);
  out.push_back(std::move(entry));
}

}  // namespace corvantis::autostart
