// Every change the hijack actions and restores make to the registry or to a file goes through
// these: keys are opened one component at a time without following registry links, trees are
// deleted only through handles opened the same way, files are opened without following links and
// must be where their path says, and every write is read back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"

namespace corvantis::autostart {

// "SYSTEM\CurrentControlSet..." below HKLM becomes "SYSTEM\ControlSet%03u..." of the current set
// (the CurrentControlSet key itself is a registry link).
std::wstring resolveCurrentControlSet(HKEY root, const std::wstring& keyPath);
// Opens root\keyPath component by component with REG_OPTION_OPEN_LINK; a link on the way sets
// isLink and gives 5. `access` is added on the last component only.
LONG openKeyNoLinks(HKEY root, const std::wstring& keyPath, REGSAM access, REGSAM view, RegKey& out, bool& isLink);
// The same with the user's sentence for every failure.
bool openKeyForChange(HKEY root, const std::wstring& keyPath, REGSAM view, REGSAM access, RegKey& out,
                      std::wstring& message);
// Walks the tree below an open key (at most 32 levels) and finds any registry link in it.
LONG findRegistryLink(HKEY key, REGSAM view, int depth, bool& isLink);
// Deletes everything below an open key (not the key itself) without following links.
LONG deleteKeyTreeNoLinks(HKEY key, REGSAM view, int depth, bool& isLink);
// Deletes the key the handle refers to (a link key itself, never its target).
LONG ntDeleteKey(HKEY key);

// Writes and reads back; "Windows did not keep the change: ..." when the read-back differs.
bool writeValueChecked(HKEY key, const std::wstring& name, DWORD type, const std::vector<unsigned char>& bytes,
                       std::wstring& message);
// Moves a value to another name (and key); never leaves both changed.
bool moveValue(HKEY source, const std::wstring& sourceName, HKEY target, const std::wstring& targetName,
               std::wstring& message);
bool valueExists(HKEY key, const std::wstring& name);
// A value as it was before a change, put back directly (no read-back) when the change is undone:
// its old type and bytes, or no value when there was none.
struct PriorValue {
  bool existed = false;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
};
PriorValue readPriorValue(HKEY key, const std::wstring& name);
void putPriorValue(HKEY key, const std::wstring& name, const PriorValue& prior);
// "(Default)" for the empty name.
std::wstring valueDisplayName(const std::wstring& name);

// Opens a file without following links; refuses remote files, folders, links and a path that
// leads somewhere else. The handle stays with the caller whatever the outcome.
bool openFileNoLinks(const std::wstring& path, DWORD access, Handle& file, std::wstring& message);
std::wstring longPathOf(const std::wstring& path);
std::wstring finalPathOf(HANDLE file);
// Renames an open file to `newPath` (a full path in the same folder; never a bare name), without
// replacing an existing file.
LONG renameFileByHandle(HANDLE file, const std::wstring& newPath);

// Tests: what the file checks read from an open handle, where the platform cannot make links.
// Empty members restore the real calls.
struct FileLinkSeams {
  std::function<bool(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info)> attributeTag;
  std::function<std::wstring(HANDLE file)> finalPath;
};
void setFileLinkSeams(FileLinkSeams seams);

}  // namespace corvantis::autostart
