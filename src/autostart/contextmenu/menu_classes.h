// The vocabulary of the context-menu kind: the Classes hives whose menus are read, the nine class
// keys and what each means to the user, the verbs Windows itself needs, the state an entry is in
// and the detail sentence made of it, and the routines that turn registry values into readable
// menu names. Nothing here changes the registry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "autostart/cmdline/command_analysis.h"
#include "autostart/userenv/user_hives.h"

namespace corvantis::autostart {

// One Classes key: the machine's, or a signed-in user's "<SID>_Classes" hive.
struct ClassesHive {
  HKEY root = nullptr;
  std::wstring classesPath;  // below root
  std::wstring sid;          // empty for the machine
  std::wstring user;         // "Machine", or the user's account name (the SID when it has none)
  std::wstring userKey;      // the user's own hive below root (HKEY_USERS\<SID>); empty for the machine

  // The machine's Classes key.
  ClassesHive();
  // A signed-in user's Classes hive.
  explicit ClassesHive(const userenv::UserHive& hive);

  bool isMachine() const { return sid.empty(); }
};

// What an action resolves an entry to: its hive, class key and item.
struct MenuEntryTarget : ClassesHive {
  std::wstring menuClass;  // as the class list writes it, e.g. Directory\Background
  std::wstring name;       // the verb or handler key name
  bool isHandler = false;
};

// How an entry stands; one state at a time, notes added in a fixed order.
struct MenuEntryState {
  enum : std::uint8_t {
    shown = 0,
    legacyDisable = 1,
    ccMark = 2,
    contextMenuManager = 3,
    setAside = 4,
    autorunsSetAside = 5,
    blockList = 6,
  };
  std::uint8_t state = shown;
  bool shiftOnly = false;
  bool subMenu = false;
  bool only32Bit = false;
  bool noProgram = false;
  bool notApproved = false;
  bool blocked = false;
  bool windowsProtectsKey = false;
  std::wstring otherRegistrations;  // which users register the handler's class differently
};

// The nine class keys whose menus are read, in scan order.
const std::vector<std::wstring>& menuClasses();
// Where entries of the class show ("any file", ...); a class outside the list comes back unchanged.
std::wstring describeMenuClass(const std::wstring& menuClass);
// The verb is one Windows itself needs in that class (double-click, Run as administrator, ...).
bool isWindowsMenuVerb(const std::wstring& menuClass, const std::wstring& verb);
// The entry's detail: "Explorer right-click on ...", its state and its notes joined by " · ".
std::wstring describeMenuEntryState(const std::wstring& menuClass, const MenuEntryState& state);

// The readable text of a value that names a menu entry (MUIVerb, default value, LocalizedString):
// a plain text trimmed, an indirect "@file,-id" string loaded for the user; empty when there is
// none or it would load from another computer.
std::wstring menuText(const std::wstring& value, const std::wstring& userSid);
// The resource file an "@file,-id" string names, unexpanded; empty for any other text.
std::wstring indirectStringFile(const std::wstring& value);
// Drops menu accelerator marks: "&&" stays one "&", any other "&" goes; trimmed.
std::wstring stripAccelerators(const std::wstring& text);
// The program and location flags (user-writable, missing, remote) of a file a menu entry loads.
cmdline::CommandAnalysis analyseResourceFile(const std::wstring& file, const std::wstring& userSid);

// The shell's indirect-string loader (shlwapi ordinal 487). Tests install one where the platform
// cannot load resource strings; an empty function restores the real call. Returns the previous one.
using IndirectStringLoader = std::function<bool(const std::wstring& source, std::wstring& text)>;
IndirectStringLoader setIndirectStringLoader(IndirectStringLoader loader);

}  // namespace corvantis::autostart
