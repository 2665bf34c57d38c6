// Group Policy startup, shutdown, logon and logoff scripts, and the accessibility programs of the
// sign-in screen that another program has replaced.
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// The version block's string under one sub-block path; empty when it has none.
std::wstring versionString(const std::vector<unsigned char>& block, const std::wstring& subBlock) {
  void* pointer = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), subBlock.c_str(), &pointer, &length) || pointer == nullptr || length == 0) {
    return std::wstring();
  }
  const auto* text = static_cast<const wchar_t*>(pointer);
  // The length counts characters and may include the closing zero, so the text is cut at the first
  // zero: "osk.exe" stored with length 8 comes back as 7 characters. Without the cut, later name
  // comparisons would fail on the hidden zero.
  std::wstring value(text, length);
  return value.substr(0, value.find(L'\0'));
}

}  // namespace

// Goes down two levels, first the policy objects and then the scripts of each, and adds one entry
// per script with a command. scriptKind is used in the key path, the tag, the script folder and
// the description, so "Logon" reads Scripts\Logon and gives the tag GP_Logon.
void scanPolicyScripts(Ctx& ctx, HKEY root, const std::wstring& baseKey, const std::wstring& scriptKind,
                       const EntryScope& scope) {
  const std::wstring scriptsKey = baseKey + L"\\Group Policy\\Scripts\\" + scriptKind;
  const std::wstring tag = L"GP_" + scriptKind;
  // The machine hive is read in its 64-bit copy whatever the bitness of this process; other roots
  // are opened without a view flag.
  const REGSAM view = root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0;
  Ctx::LocationScope location(ctx, {entryKey(Kind::Hijacks, tag, scope.sid)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, root, scriptsKey, view)) return;
  for (const std::wstring& object : ctx.subkeyNamesOrReport(key.get(), root, scriptsKey)) {
    Ctx::LocationScope objectLocation(ctx, {hijackKey(tag, scope.sid, object + L"\\")});
    const std::wstring objectKey = scriptsKey + L"\\" + object;
    RegKey objectHandle;
    if (!ctx.openKeyOrReport(objectHandle, root, objectKey, view)) continue;
    std::wstring fileSysPath;
    readTextValue(objectHandle.get(), L"FileSysPath", fileSysPath);
    fileSysPath = trim(fileSysPath);
    for (const std::wstring& script : ctx.subkeyNamesOrReport(objectHandle.get(), root, objectKey)) {
      Ctx::LocationScope scriptLocation(ctx, {hijackKey(tag, scope.sid, object + L"\\" + script)});
      const std::wstring scriptKey = objectKey + L"\\" + script;
      RegKey scriptHandle;
      if (!ctx.openKeyOrReport(scriptHandle, root, scriptKey, view)) continue;
      std::wstring scriptText;
      bool switchedOff = false;
      if (!readValueOrSwitchedOff(scriptHandle.get(), L"Script", scriptText, switchedOff) || trim(scriptText).empty()) {
        continue;
      }
      std::wstring parameters;
      readTextValue(scriptHandle.get(), L"Parameters", parameters);
      std::wstring path = unquoteOnce(scriptText);
      // A bare file name is looked up in the policy's own folder: run.cmd with FileSysPath C:\P
      // and kind Logon becomes C:\P\Scripts\Logon\run.cmd. A script with a slash of either kind
      // keeps its path, and so does a bare name when FileSysPath is empty.
      if (path.find_first_of(L"\\/") == std::wstring::npos && !fileSysPath.empty()) {
        path = fileSysPath + L"\\Scripts\\" + scriptKind + L"\\" + path;
      }
      // The quotes removed above are put back around the finished path, so a folder with spaces
      // isn't split when the command is analysed and the parameters stay separate.
      std::wstring commandLine = L"\"" + path + L"\"";
      if (!trim(parameters).empty()) commandLine += L" " + trim(parameters);
      Entry entry = makeHijackEntry(tag, scope, object + L"\\" + script, fileNameOf(path), regPathText(root, scriptKey),
                                    L"Group Policy scripts");
      setEntryCommandAnalysed(entry, commandLine);
      entry.detail = L"Group Policy runs " + entryTarget(entry) + L" at every " + toLower(scriptKind);
      entry.flags |= EntryFlag::fixedState;
      if (switchedOff) entry.flags |= EntryFlag::disabled;
      ctx.add(std::move(entry));
    }
  }
}

// Pairs each file name to look for in System32 with the original file names accepted for it, since
// some of these programs carry another name inside, such as sr.exe for Narrator.exe. The list is
// built on the first call and the reference stays valid afterwards.
const std::vector<AccessibilityProgram>& accessibilityPrograms() {
  static const std::vector<AccessibilityProgram> programs = {
      {L"sethc.exe", {L"sethc.exe"}},
      {L"utilman.exe", {L"utilman.exe", L"utilman2.exe"}},
      {L"osk.exe", {L"osk.exe"}},
      {L"Magnify.exe", {L"magnify.exe", L"screenmagnifier.exe"}},
      {L"Narrator.exe", {L"narrator.exe", L"sr.exe"}},
      {L"DisplaySwitch.exe", {L"displayswitch.exe"}},
      {L"AtBroker.exe", {L"atbroker.exe"}},
  };
  return programs;
}

// False means that the file has no readable version block. True with an empty name means that the
// block is there but names no original file; scanAccessibility words the two cases differently.
bool readOriginalFilename(const std::wstring& path, std::wstring& name) {
  name.clear();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<unsigned char> block(size, 0);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  std::vector<std::wstring> candidates;
  void* pointer = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &pointer, &length) && pointer != nullptr) {
    const auto* pairs = static_cast<const WORD*>(pointer);
    // The length is in bytes and each pair is two 16-bit words, so 8 bytes give two rounds. The
    // words 0x0409 and 0x04b0 become the sub-block 040904b0.
    for (UINT pair = 0; pair < length / 4; ++pair) {
      wchar_t sub[64];
      swprintf(sub, 64, L"\\StringFileInfo\\%04x%04x\\OriginalFilename", pairs[2 * pair], pairs[2 * pair + 1]);
      candidates.emplace_back(sub);
    }
  }
  // Two fixed blocks are tried after those the file declares, for a file whose translation table
  // is missing or points to a block without the name. The first name that isn't empty wins.
  candidates.emplace_back(L"\\StringFileInfo\\040904b0\\OriginalFilename");
  candidates.emplace_back(L"\\StringFileInfo\\040904e4\\OriginalFilename");
  for (const std::wstring& candidate : candidates) {
    name = versionString(block, candidate);
    if (!name.empty()) break;
  }
  return true;
}

// Version text of a localised system file can come from its language resource file, so
// "sethc.exe.mui" has to count as "sethc.exe". The minimum of 5 characters keeps a bare ".mui"
// from turning into an empty name.
std::wstring cleanOriginalName(const std::wstring& name) {
  std::wstring t = trim(name);
  if (t.size() >= 5 && equalsNoCase(t.substr(t.size() - 4), L".mui")) t = t.substr(0, t.size() - 4);
  return t;
}

// Compares the name inside each file with the accepted ones and reports a file that has another
// name, no name or no version block. A missing file or a folder of that name is skipped, as there
// is no program to judge.
void scanAccessibility(Ctx& ctx) {
  for (const AccessibilityProgram& program : accessibilityPrograms()) {
    const std::wstring path = ctx.system32Dir + L"\\" + program.program;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::wstring original;
    std::wstring detail;
    if (!readOriginalFilename(path, original)) {
      detail = L"System file replaced by a program without version information";
    } else {
      const std::wstring cleaned = cleanOriginalName(original);
      if (inNameList(cleaned, program.acceptedNames)) continue;
      detail = cleaned.empty() ? std::wstring(L"System file replaced by a program with no original file name")
                               : L"System file replaced by " + cleaned;
    }
    Entry entry = makeHijackEntry(L"Accessibility", machineScope(false), program.program, program.program,
                                  ctx.system32Dir, L"Accessibility tools");
    // Nothing in the registry names this file, so command and image are set directly to the full
    // path, and the entry's location is the System32 folder instead of a key.
    entry.command = path;
    entry.image = path;
    entry.detail = detail;
    entry.flags |= EntryFlag::startupFile | EntryFlag::fixedState | EntryFlag::undeletable;
    ctx.add(std::move(entry));
  }
}

}  // namespace corvantis::autostart
