// Disable, Enable and Delete of context-menu entries. An action finds the entry's key again from
// the entry's texts, reads where the key stands now and how it is switched off (by this program
// or by other tools), changes one thing, and reads the state back to prove that Windows kept it.
// Delete keeps a backup of the whole key in the autostart backup store first.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "autostart/contextmenu/menu_classes.h"
#include "autostart/entry.h"

namespace corvantis::autostart {

// Where a menu entry's key stands now and whether Explorer uses it.
struct MenuKeyState {
  enum : std::uint8_t { notFound = 0, normal = 1, autorunsDisabled = 2, setAside = 3 };
  std::uint8_t place = notFound;
  std::wstring keyPath;  // relative to the target's root
  bool on = false;
  bool shown = true;  // false only for a verb that Windows hides
  bool hiddenThreeWays = false;
  bool velocityHidden = false;
  std::wstring clsid;
  bool clsidFromName = false;
  bool blocked = false;
  bool blockedByMachine = false;
};

// The kind's action function: Disable (0), Enable (1) and Delete (2).
bool contextMenuAction(const Entry& entry, Action action, std::wstring& message);

bool resolveContextMenuEntry(const Entry& entry, MenuEntryTarget& target, std::wstring& message);
// Splits "<class>\shellex\ContextMenuHandlers\<name>" or "<class>\shell\<name>".
bool parseMenuKey(const std::wstring& keyText, std::wstring& menuClass, bool& isHandler, std::wstring& name);

// Key paths of a target, relative to its root.
std::wstring classKeyPath(const MenuEntryTarget& target);
std::wstring verbKeyPath(const MenuEntryTarget& target);
std::wstring handlerKeyPath(const MenuEntryTarget& target);
std::wstring autorunsDisabledKeyPath(const MenuEntryTarget& target);
std::wstring setAsideKeyPath(const MenuEntryTarget& target);

MenuKeyState readMenuKeyState(const MenuEntryTarget& target);
bool disableContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message);
bool enableContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message);
bool deleteContextMenuEntry(const MenuEntryTarget& target, const Entry& entry, std::wstring& message);

// A REG_SZ value (an empty name is the default value) through a key opened without following links.
bool setMenuValue(HKEY root, const std::wstring& path, const std::wstring& valueName, const std::wstring& text,
                  std::wstring& message);
// Deletes a value; one that is not there counts as deleted.
bool deleteMenuValue(HKEY root, const std::wstring& path, const std::wstring& valueName, std::wstring& message);

// The "[CC]" mark other tools put before a handler's CLSID to switch it off.
std::wstring addCcMark(const std::wstring& text);
std::wstring stripCcMark(const std::wstring& text);

// Takes the CLSID off the block lists that apply: the user's for a user's target; both machine
// views and every signed-in user's list for the machine's.
bool removeFromBlockLists(const MenuEntryTarget& target, const std::wstring& clsid, std::wstring& message);
// One list; a list of a user's hive is named without a view flag (0) and opened without following links.
bool removeFromBlockList(HKEY root, const std::wstring& path, REGSAM view, const std::wstring& clsid,
                         std::wstring& message);

// A backup of the key tree at root\path for the entry in the autostart backup store; empty with
// the reason in `message` when none could be taken.
std::wstring backupMenuKey(HKEY root, const std::wstring& path, const Entry& entry, std::wstring& message);
// After one of the kind's backups was restored: Explorer learns that its menus changed.
void contextMenuAfterRestore(const Entry& entry);

// Moves a key tree (paths relative to the target's root) without following links, refusing keys
// with permissions of their own; an earlier copy in the way is backed up unless it is the same.
bool moveMenuKey(const MenuEntryTarget& target, const Entry& entry, const std::wstring& sourcePath,
                 const std::wstring& destinationPath, std::wstring& message);

// How Explorer learns that menus changed (SHChangeNotify). Tests install a recorder; an empty
// function restores the real call. Returns the previous one.
using MenuChangeNotice = std::function<void()>;
MenuChangeNotice setMenuChangeNotice(MenuChangeNotice notice);

}  // namespace corvantis::autostart
