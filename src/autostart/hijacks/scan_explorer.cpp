// COM objects that Explorer and Internet Explorer load by class identifier, and the per-user class
// registrations that replace the machine's for one user.
#include "autostart/cmdline/command_analysis.h"
#include "autostart/cmdline/locations.h"
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// One registry view. The 32-bit paths name WOW6432Node themselves because the keys are opened with
// KEY_WOW64_64KEY, where no redirection takes place. The suffix keeps the identities of the two
// views apart: Explorer_BHO becomes Explorer_BHO32.
struct ExplorerRun {
  bool view32;
  const wchar_t* currentVersion;
  const wchar_t* classes;
  const wchar_t* suffix;
};

const ExplorerRun kRuns[] = {
    {false, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"SOFTWARE\\Classes", L""},
    {true, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion", L"SOFTWARE\\WOW6432Node\\Classes", L"32"},
};

// A key whose values each name one COM object. guidNames tells which side holds the class
// identifier: true when it is the value's name and the text is only a label, false when the name
// is a label and the text is the identifier.
struct ValueList {
  const wchar_t* tag;
  const wchar_t* key;
  bool guidNames;
  const wchar_t* prefix;
};

const ValueList kValueLists[] = {
    {L"Explorer_SSODL", L"\\ShellServiceObjectDelayLoad", false, L"Explorer loads "},
    {L"Explorer_SharedTaskScheduler", L"\\Explorer\\SharedTaskScheduler", true, L"Explorer loads "},
    {L"Explorer_ShellExecuteHooks", L"\\Explorer\\ShellExecuteHooks", true,
     L"Every program that opens files through the shell loads "},
};

// A key whose subkeys each name one COM object: the subkey's name is the class identifier, so no
// guidNames choice is needed.
struct SubkeyList {
  const wchar_t* tag;
  const wchar_t* key;
  const wchar_t* prefix;
};

const SubkeyList kSubkeyLists[] = {
    {L"Explorer_SSO", L"\\Explorer\\ShellServiceObjects", L"Explorer loads "},
    {L"Explorer_BHO", L"\\Explorer\\Browser Helper Objects", L"Internet Explorer loads "},
};

// The file's flags: 0x400 remote, else 0x100 missing or a folder, plus 0x40 user-writable.
std::uint32_t serverFlags(const std::wstring& server, const std::wstring& sid) {
  // An empty path has no file to judge. resolveComServer sets missingFile for that case itself.
  if (server.empty()) return 0;
  return locationFlags(server, sid);
}

void markWindowsOwn(Entry& entry) {
  entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable | EntryFlag::windowsOwn;
  // Some of the known Windows objects are recognised only while no server resolves for them. For
  // those a missing file is the normal state and must not be shown as a fault.
  if (entry.image.empty()) entry.flags &= ~EntryFlag::missingFile;
}

// The names are compared as listed, so a switched-off name with its prefix does not match the bare
// identifier; only a live key of the same class does.
bool hasLiveNamesake(const std::vector<std::wstring>& names, const std::wstring& clsid) {
  for (const std::wstring& other : names) {
    if (equalsNoCase(other, clsid)) return true;
  }
  return false;
}

// What a user's shadow key holds, read one subkey at a time.
struct ShadowState {
  HKEY shadow = nullptr;  // the user's CLSID subkey, or null when it could not be opened
  // Shared by the readSubkeyDefault calls, one after the other; it belongs to the latest one.
  RegKey subkey;
  // Kept from one try to the next: a refusal at InprocServer32 stays recorded even when
  // LocalServer32 is then read well.
  LONG error = 0;
  // Holds an answer only after readSubkeyDefault has returned true.
  std::wstring text;
};

// False can mean no parent key, a missing subkey, a refusal or no readable default value. Only the
// refusal leaves a trace, in error, and the caller tests that after its other tries have failed.
bool readSubkeyDefault(ShadowState& state, const std::wstring& name) {
  if (state.shadow == nullptr) return false;
  const LONG status = openKey(state.subkey, state.shadow, name, KEY_READ, 0, 0);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) {
    state.error = status;
    return false;
  }
  return readTextValue(state.subkey.get(), L"", state.text);
}

// Lists the class identifiers in one user's Classes hive and keeps those that the machine
// registers as well, because COM prefers the user's registration for that user. For each it works
// out what the user's key loads and what the machine's key would load, and makes an entry unless
// both are the same file. It is called once for each view, with a tag of its own for the 32-bit
// one.
void scanUserClsids(Ctx& ctx, const userenv::UserHive& user, bool view32) {
  const std::wstring tag = view32 ? L"COM_UserShadow32" : L"COM_UserShadow";
  const std::wstring userClasses = user.sid + L"_Classes";
  // Per-user classes live in a hive of their own, HKEY_USERS\SID_Classes. Its 32-bit part is
  // reached by spelling out Wow6432Node, so the opens here pass no view flag.
  const std::wstring userClsidKey = userClasses + (view32 ? L"\\Wow6432Node\\CLSID" : L"\\CLSID");
  const std::wstring machineClasses = view32 ? L"SOFTWARE\\WOW6432Node\\Classes" : L"SOFTWARE\\Classes";
  const EntryScope scope = userScope(user);
  Ctx::LocationScope location(ctx, {entryKey(Kind::Hijacks, tag, user.sid)});
  RegKey key;
  if (!ctx.openKeyOrReport(key, HKEY_USERS, userClsidKey, 0)) return;
  const std::vector<std::wstring> names = ctx.subkeyNamesOrReport(key.get(), HKEY_USERS, userClsidKey);
  for (const std::wstring& name : names) {
    if (scanStopped()) return;
    const bool switchedOff = isSwitchedOffValueName(name);
    // A switched-off name is the identifier behind a prefix of 19 characters. What remains must
    // still be a GUID to go on.
    const std::wstring clsid = switchedOff ? name.substr(19) : name;
    if (!isGuidString(clsid)) continue;
    // Both forms would give an entry with the same identity, so the live key stands for the two.
    if (switchedOff && hasLiveNamesake(names, clsid)) continue;
    RegKey machineKey;
    // An identifier unknown to the machine replaces nothing and is skipped.
    if (openKey(machineKey, HKEY_LOCAL_MACHINE, machineClasses + L"\\CLSID\\" + clsid, KEY_READ, KEY_WOW64_64KEY, 0) !=
        ERROR_SUCCESS) {
      continue;
    }
    // The open was only a test that the key exists; readClsidServer opens it again by its path.
    machineKey.reset();
    // From here a problem marks this one identifier unread and not the user's whole list.
    Ctx::LocationScope item(ctx, {hijackKey(tag, user.sid, clsid)});
    std::wstring machineServer;
    std::wstring machineDescription;
    readClsidServer(ctx, HKEY_LOCAL_MACHINE, machineClasses, clsid, std::wstring(), machineServer, machineDescription,
                    view32);
    Entry entry = makeHijackEntry(tag, scope, clsid, machineDescription.empty() ? clsid : machineDescription,
                                  regPathText(HKEY_USERS, userClsidKey + L"\\" + name), L"COM (per user)");
    ShadowState state;
    RegKey shadow;
    const LONG status = openKey(shadow, HKEY_USERS, userClsidKey + L"\\" + name, KEY_READ, 0, 0);
    // The key was there when the names were listed and has gone since, so there is nothing to
    // show.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) continue;
    if (status != ERROR_SUCCESS) state.error = status;
    // Borrowed from shadow, which lives to the end of this round of the loop. When the key was
    // refused there is no parent to read from, the tries below return false at once and the chain
    // ends at the branch for unreadable keys.
    state.shadow = shadow.get();

    bool decided = true;
    // The first form with usable text wins: the in-process DLL, then the local server, then
    // TreatAs, then the scriptlet. A recorded error decides the command only when none of them
    // gave one.
    if (readSubkeyDefault(state, L"InprocServer32") && !trim(state.text).empty()) {
      setEntryCommand(ctx, entry, state.text, false, view32);
    } else if (readSubkeyDefault(state, L"LocalServer32") && !trim(state.text).empty()) {
      setEntryCommandAnalysed(entry, state.text);
    } else if (readSubkeyDefault(state, L"TreatAs") && isGuidString(trim(state.text))) {
      const std::wstring target = trim(state.text);
      entry.command = L"TreatAs " + target;
      std::wstring server;
      std::wstring ignored;
      // TreatAs points to another class, and its server is looked up the way the user would get
      // it: the user's own classes first, then the machine's. The description of the target is not
      // used.
      readClsidServer(ctx, HKEY_USERS, userClasses + (view32 ? L"\\Wow6432Node" : L""), target, user.sid, server,
                      ignored, view32);
      if (server.empty()) {
        readClsidServer(ctx, HKEY_LOCAL_MACHINE, machineClasses, target, std::wstring(), server, ignored, view32);
      }
      entry.image = server;
      entry.flags |= serverFlags(server, user.sid);
    } else if (readSubkeyDefault(state, L"ScriptletURL") && !trim(state.text).empty()) {
      entry.command = state.text;
      entry.flags |= EntryFlag::codeInCommand;
    } else if (state.error != 0) {
      entry.command = L"(cannot be read)";
    } else {
      // The key holds none of the four forms and nothing was refused, for example when it has only
      // a description. It loads no code, so it gives no entry.
      decided = false;
    }
    if (!decided) continue;
    // Reported before the comparison below, so a key that was refused in part marks its item
    // unread even when the entry is then dropped.
    if (state.error != 0) ctx.addProblem(entry.location, windowsRefusedText(static_cast<std::uint32_t>(state.error)));
    // When the user's key and the machine's resolve to the same file, say both to shell32.dll in
    // System32, nothing is replaced. An entry without an image cannot be compared and is kept.
    if (!entry.image.empty() && equalsNoCase(entry.image, machineServer)) continue;
    entry.detail = L"Replaces " + (machineDescription.empty() ? clsid : machineDescription) + L" for " + entry.user +
                   L": loads " + entryTarget(entry) + L" instead of " +
                   (machineServer.empty() ? std::wstring(L"the machine's registration") : fileNameOf(machineServer));
    entry.flags |= EntryFlag::fixedState;
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    ctx.add(std::move(entry));
  }
}

}  // namespace

// The table is built at the first call and shared from then on. Tags stand without the 32 suffix,
// so one row serves both views, and an empty last field means that the object is expected to have
// no server file.
const std::vector<WindowsExplorerObject>& windowsExplorerObjects() {
  static const std::vector<WindowsExplorerObject> objects = {
      {L"Explorer_SSODL", L"WebCheck", L"{E6FB5E20-DE35-11CF-9C87-00AA005127ED}", L""},
      {L"Explorer_SSO", L"{003e0278-eca8-4bb8-a256-3689ca1c2600}", L"{003e0278-eca8-4bb8-a256-3689ca1c2600}",
       L"shell32.dll"},
      {L"Explorer_SSO", L"{3BF043EF-A974-49B3-8322-B853CF1E5EC5}", L"{3BF043EF-A974-49B3-8322-B853CF1E5EC5}",
       L"SndVolSSO.dll"},
      {L"Explorer_SSO", L"{4DC9C264-730E-4CF6-8374-70F079E4F82B}", L"{4DC9C264-730E-4CF6-8374-70F079E4F82B}",
       L"pwsso.dll"},
      {L"Explorer_SSO", L"{566296fe-e0e8-475f-ba9c-a31ad31620b1}", L"{566296fe-e0e8-475f-ba9c-a31ad31620b1}",
       L"dxp.dll"},
      {L"Explorer_SSO", L"{578480AA-1B1C-4343-AABD-62C0A273DCB5}", L"{578480AA-1B1C-4343-AABD-62C0A273DCB5}",
       L"Windows.CloudStore.dll"},
      {L"Explorer_SSO", L"{68ddbb56-9d1d-4fd9-89c5-c0da2a625392}", L"{68ddbb56-9d1d-4fd9-89c5-c0da2a625392}",
       L"stobject.dll"},
      {L"Explorer_SSO", L"{7849596a-48ea-486e-8937-a2a3009f31a9}", L"{7849596a-48ea-486e-8937-a2a3009f31a9}",
       L"shell32.dll"},
      {L"Explorer_SSO", L"{78DE489B-7931-4f14-83B4-C56D38AC9FFA}", L"{78DE489B-7931-4f14-83B4-C56D38AC9FFA}",
       L"Windows.FileExplorer.Common.dll"},
      {L"Explorer_SSO", L"{811F592B-CDE7-4ca4-A6D4-7BB3F60AD8FB}", L"{811F592B-CDE7-4ca4-A6D4-7BB3F60AD8FB}",
       L"windows.storage.dll"},
      {L"Explorer_SSO", L"{900c0763-5cad-4a34-bc1f-40cd513679d5}", L"{900c0763-5cad-4a34-bc1f-40cd513679d5}",
       L"hcproviders.dll"},
      {L"Explorer_SSO", L"{AAA288BA-9A4C-45B0-95D7-94D524869DB5}", L"{AAA288BA-9A4C-45B0-95D7-94D524869DB5}",
       L"wpdshserviceobj.dll"},
      {L"Explorer_SSO", L"{C2796011-81BA-4148-8FCA-C6643245113F}", L"{C2796011-81BA-4148-8FCA-C6643245113F}", L""},
      {L"Explorer_SSO", L"{C51F0A6B-2A63-4cf4-8938-24404EAEF422}", L"{C51F0A6B-2A63-4cf4-8938-24404EAEF422}",
       L"cscui.dll"},
      {L"Explorer_SSO", L"{DA67B8AD-E81B-4c70-9B91-B417B5E33527}", L"{DA67B8AD-E81B-4c70-9B91-B417B5E33527}",
       L"srchadmin.dll"},
      {L"Explorer_SSO", L"{EF4D1E1A-1C87-4AA8-8934-E68E4367468D}", L"{EF4D1E1A-1C87-4AA8-8934-E68E4367468D}",
       L"shdocvw.dll"},
      {L"Explorer_SSO", L"{F08C5AC2-E722-4116-ADB7-CE41B527994B}", L"{F08C5AC2-E722-4116-ADB7-CE41B527994B}",
       L"bthprops.cpl"},
      {L"Explorer_SSO", L"{F20487CC-FC04-4B1E-863F-D9801796130B}", L"{F20487CC-FC04-4B1E-863F-D9801796130B}",
       L"SyncCenter.dll"},
      {L"Explorer_SSO", L"{F56F6FDD-AA9D-4618-A949-C1B91AF43B1A}", L"{F56F6FDD-AA9D-4618-A949-C1B91AF43B1A}",
       L"Actioncenter.dll"},
      {L"Explorer_SSO", L"{fbeb8a05-beee-4442-804e-409d6c4515e9}", L"{fbeb8a05-beee-4442-804e-409d6c4515e9}",
       L"shell32.dll"},
      {L"Explorer_SSO", L"{ff363bfe-4941-4179-a81c-f3f1ca72d820}", L"{ff363bfe-4941-4179-a81c-f3f1ca72d820}",
       L"hgcpl.dll"},
  };
  return objects;
}

bool isWindowsExplorerObject(const std::wstring& baseTag, const std::wstring& key, const std::wstring& clsid,
                             const std::wstring& image, bool view32, const std::wstring& system32,
                             const std::wstring& sysWow64) {
  // The identifier may come from the text of a registry value, where blanks around it are
  // possible.
  const std::wstring trimmed = trim(clsid);
  for (const WindowsExplorerObject& object : windowsExplorerObjects()) {
    // Tag, name and identifier must all agree: a known name with a different class behind it is
    // not taken for the Windows object.
    if (!equalsNoCase(baseTag, object.tag) || !equalsNoCase(key, object.name) || !equalsNoCase(trimmed, object.clsid)) {
      continue;
    }
    // The first matching row decides, also when the answer is no.
    if (object.dll[0] == L'\0') return image.empty();
    // The folder counts as much as the file name. For the 32-bit view shell32.dll has to be in
    // SysWOW64; a shell32.dll in some other folder gives false.
    return equalsNoCase(folderOf(image), view32 ? sysWow64 : system32) && equalsNoCase(fileNameOf(image), object.dll);
  }
  return false;
}

bool readClsidServer(Ctx& ctx, HKEY root, const std::wstring& classesKey, const std::wstring& clsid,
                     const std::wstring& userSid, std::wstring& server, std::wstring& description, bool view32) {
  // Cleared first, because the callers judge the outcome by whether server is empty and must not
  // see the value of an earlier lookup.
  server.clear();
  const std::wstring clsidKey = classesKey + L"\\CLSID\\" + clsid;
  // Only the machine's key needs the 64-bit view; its 32-bit classes are reached through
  // WOW6432Node in classesKey.
  const REGSAM view = root == HKEY_LOCAL_MACHINE ? KEY_WOW64_64KEY : 0;
  RegKey key;
  LONG status = openKey(key, root, clsidKey, KEY_READ, view, 0);
  if (status != ERROR_SUCCESS) {
    // A missing class passes through here too: reportReadError ignores the not-found codes, so
    // only real refusals are recorded.
    reportReadError(regPathText(root, clsidKey), static_cast<std::uint32_t>(status));
    return false;
  }
  readTextValue(key.get(), L"", description);
  RegKey inproc;
  status = openKey(inproc, key.get(), L"InprocServer32", KEY_READ, 0, 0);
  std::wstring text;
  if (status == ERROR_SUCCESS && readTextValue(inproc.get(), L"", text) && !trim(text).empty()) {
    server = resolveDllPath(ctx, text, userSid, false, view32);
    return true;
  }
  // Reached also when the key opened but its text was missing or blank. The status is then 0,
  // which reportReadError ignores, so the try at LocalServer32 follows without a problem. The
  // report further down works the same way.
  reportReadError(regPathText(root, clsidKey + L"\\InprocServer32"), static_cast<std::uint32_t>(status));
  RegKey local;
  status = openKey(local, key.get(), L"LocalServer32", KEY_READ, 0, 0);
  if (status == ERROR_SUCCESS && readTextValue(local.get(), L"", text) && !trim(text).empty()) {
    // A local server is registered as a command line, so only the program is taken from it and the
    // arguments are left out.
    server = cmdline::analyse(text, userSid).program;
    return true;
  }
  reportReadError(regPathText(root, clsidKey + L"\\LocalServer32"), static_cast<std::uint32_t>(status));
  // True says that the class key was opened, not that a server was found: a class with neither
  // kind of server ends here with server empty.
  return true;
}

// Looks for the server in the machine's classes first and then in each user's, and stops at the
// first one found. The command keeps the identifier as it was written, while the lookups use it
// without surrounding blanks.
void resolveComServer(Ctx& ctx, Entry& entry, const std::wstring& machineClassesKey, const std::wstring& clsid,
                      std::wstring& description, bool view32) {
  entry.command = clsid;
  std::wstring server;
  std::wstring registeringUser;
  readClsidServer(ctx, HKEY_LOCAL_MACHINE, machineClassesKey, trim(clsid), std::wstring(), server, description, view32);
  for (const userenv::UserHive& user : ctx.users) {
    // Tested at the top of the loop, so a server from the machine's classes means that no user
    // hive is opened.
    if (!server.empty()) break;
    if (!user.hasClasses) continue;
    std::wstring userDescription;
    readClsidServer(ctx, HKEY_USERS, user.sid + L"_Classes" + (view32 ? L"\\Wow6432Node" : L""), trim(clsid), user.sid,
                    server, userDescription, view32);
    if (!server.empty()) {
      registeringUser = user.sid;
      // A description from the machine's class is kept even when the server comes from a user.
      if (description.empty()) description = userDescription;
    }
  }
  entry.image = server;
  // registeringUser is still empty when the machine's classes gave the server, so the file's flags
  // are worked out for the owner of the registration.
  entry.flags |= server.empty() ? EntryFlag::missingFile : serverFlags(server, registeringUser);
}

void scanExplorer(Ctx& ctx) {
  for (const ExplorerRun& run : kRuns) {
    const EntryScope scope = machineScope(run.view32);
    for (const ValueList& list : kValueLists) {
      const std::wstring key = std::wstring(run.currentVersion) + list.key;
      const std::wstring tag = std::wstring(list.tag) + run.suffix;
      scanKeyValues(
          ctx, HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, entryKeyPrefix(Kind::Hijacks, tag),
          [&](const std::wstring& valueName, const std::wstring& text, bool switchedOff) {
            // In Explorer_SSODL a value named WebCheck holds the identifier as its text: the name
            // is shown and the text is looked up. In the lists with guidNames the value's name is
            // looked up and its text is shown, or the name again when the text is blank.
            const std::wstring name = list.guidNames && !trim(text).empty() ? text : valueName;
            const std::wstring clsid = list.guidNames ? valueName : text;
            Entry entry =
                makeHijackEntry(tag, scope, valueName, name, regPathText(HKEY_LOCAL_MACHINE, key), L"Explorer");
            std::wstring description;
            resolveComServer(ctx, entry, run.classes, clsid, description, run.view32);
            entry.detail = std::wstring(list.prefix) + entryTarget(entry) + L" at every start";
            if (switchedOff) entry.flags |= EntryFlag::disabled;
            // Only live values are matched with the table, so a known object that is switched off
            // stays an ordinary disabled entry. The match takes list.tag because the table has no
            // tags with the 32 suffix.
            if (!switchedOff && isWindowsExplorerObject(list.tag, entry.key, clsid, entry.image, run.view32,
                                                        ctx.system32Dir, ctx.sysWow64Dir)) {
              markWindowsOwn(entry);
            }
            ctx.add(std::move(entry));
          },
          list.guidNames);
    }
    for (const SubkeyList& list : kSubkeyLists) {
      const std::wstring key = std::wstring(run.currentVersion) + list.key;
      const std::wstring tag = std::wstring(list.tag) + run.suffix;
      Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, tag)});
      RegKey listKey;
      // A missing list is an empty place; the other lists of this view are still read.
      if (!ctx.openKeyOrReport(listKey, HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY)) continue;
      const std::vector<std::wstring> names = ctx.subkeyNamesOrReport(listKey.get(), HKEY_LOCAL_MACHINE, key);
      for (const std::wstring& name : names) {
        const bool switchedOff = isSwitchedOffValueName(name);
        const std::wstring clsid = switchedOff ? name.substr(19) : name;
        if (switchedOff && hasLiveNamesake(names, clsid)) continue;
        Ctx::LocationScope item(ctx, {hijackKey(tag, scope.sid, clsid)});
        // The identity uses the bare identifier and the location the subkey's real name, so an
        // entry keeps its key when it is switched off or on while the location still points to
        // what is in the registry.
        Entry entry = makeHijackEntry(tag, scope, clsid, clsid, regPathText(HKEY_LOCAL_MACHINE, key + L"\\" + name),
                                      L"Explorer");
        std::wstring description;
        resolveComServer(ctx, entry, run.classes, clsid, description, run.view32);
        // The identifier serves as the name until a class description is found.
        if (!description.empty()) entry.name = description;
        entry.detail = std::wstring(list.prefix) + entryTarget(entry) + L" at every start";
        entry.flags |= EntryFlag::fixedState;
        if (switchedOff) entry.flags |= EntryFlag::disabled;
        if (!switchedOff && isWindowsExplorerObject(list.tag, entry.key, clsid, entry.image, run.view32,
                                                    ctx.system32Dir, ctx.sysWow64Dir)) {
          markWindowsOwn(entry);
        }
        ctx.add(std::move(entry));
      }
    }
  }
}

void scanComUserShadow(Ctx& ctx) {
  for (const userenv::UserHive& user : ctx.users) {
    // Without a loaded Classes hive there is nothing that could take the place of the machine's
    // classes for this user.
    if (!user.hasClasses || !scanWantsUser(user.sid)) continue;
    scanUserClsids(ctx, user, false);
    scanUserClsids(ctx, user, true);
  }
}

}  // namespace corvantis::autostart
