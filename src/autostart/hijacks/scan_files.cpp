// Open commands of program and file classes, and the start files programs run by themselves:
// PowerShell profiles and the Word and Excel startup folders.
#include "autostart/cmdline/locations.h"
#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "autostart/userenv/user_files.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

const wchar_t* const kUserClasses[] = {L"exefile", L"batfile",     L"cmdfile", L"comfile", L"htafile",
                                       L"piffile", L"lnkfile",     L"ms-settings", L"mscfile", L"Folder"};
// These five are checked against one default command, "%1" %*, in scanAssociations. A class with a
// different default cannot simply be added here.
const wchar_t* const kMachineClasses[] = {L"exefile", L"batfile", L"cmdfile", L"comfile", L"piffile"};
const wchar_t kGroupAssociations[] = L"File associations";
// The key that takes the place of command under shell\open when an association is switched off.
// scanUserClass looks for it only when command is missing.
const wchar_t kSwitchedOffCommand[] = L"Corvantis.Disabled.command";

// One file of a listed folder: the bare name without the path, and the size that a FileFilter may
// ask for.
struct FolderFile {
  std::wstring name;
  std::uint64_t size = 0;
};

// Shows the open command that one user's hive sets for a class. There is no comparison with a
// default: a command or a DelegateExecute in the user's hive is enough for an entry. A live key, a
// switched-off key and a key that refuses to be read all lead to an entry, while a missing key or
// an empty one gives none.
void scanUserClass(Ctx& ctx, const userenv::UserHive& user, const std::wstring& className) {
  Ctx::LocationScope location(ctx, {hijackKey(L"Assoc_User", user.sid, className)});
  const EntryScope scope = userScope(user);
  const std::wstring base = user.sid + L"_Classes\\" + className + L"\\shell\\open";
  RegKey key;
  bool switchedOff = false;
  LONG refused = ERROR_SUCCESS;
  const LONG status = openKey(key, HKEY_USERS, base + L"\\command", KEY_READ, 0, 0);
  if (ctx.linkMet(HKEY_USERS, base + L"\\command", status)) return;
  // The switched-off key is tried only when the live one is missing, so the live key wins if both
  // are there.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    const std::wstring offPath = base + L"\\" + kSwitchedOffCommand;
    const LONG offStatus = openKey(key, HKEY_USERS, offPath, KEY_READ, 0, 0);
    if (ctx.linkMet(HKEY_USERS, offPath, offStatus)) return;
    if (offStatus != ERROR_SUCCESS) {
      if (offStatus != ERROR_FILE_NOT_FOUND && offStatus != ERROR_PATH_NOT_FOUND) {
        ctx.addProblem(regPathText(HKEY_USERS, offPath), windowsRefusedText(static_cast<std::uint32_t>(offStatus)));
      }
      return;
    }
    switchedOff = true;
  } else if (status != ERROR_SUCCESS) {
    // A refusal does not end the method: it is remembered, and the entry is still made below with
    // a text that says so.
    refused = status;
  }

  std::wstring command;
  std::wstring delegate;
  bool delegateRead = false;
  if (refused == ERROR_SUCCESS) {
    readTextValue(key.get(), L"", command);
    delegateRead = readTextValue(key.get(), L"DelegateExecute", delegate);
    // A DelegateExecute value that could be read counts whatever its text is, so a key with a
    // blank command is dropped only when that value is absent as well.
    if (trim(command).empty() && !delegateRead) return;
  }
  Entry entry = makeHijackEntry(L"Assoc_User", scope, className, className,
                                regPathText(HKEY_USERS, base + L"\\" + (switchedOff ? kSwitchedOffCommand : L"command")),
                                kGroupAssociations);
  if (refused != ERROR_SUCCESS) {
    // Done under the LocationScope of this class, so the class is marked unread as well as shown.
    ctx.addProblem(entry.location, windowsRefusedText(static_cast<std::uint32_t>(refused)));
    entry.command = L"(cannot be read)";
    entry.detail = L"Opening " + associationClassText(className) + L" runs something else for " + scope.user +
                   L": the key refuses to be read";
  } else {
    // The command text is preferred; DelegateExecute is shown only when the command is blank.
    if (!trim(command).empty()) {
      setEntryCommandAnalysed(entry, command);
    } else {
      entry.command = L"DelegateExecute " + trim(delegate);
    }
    entry.detail = L"Opening " + associationClassText(className) + L" runs " + entryTarget(entry) + L" for " +
                   scope.user + L" instead of Windows' own handler";
  }
  if (switchedOff) entry.flags |= EntryFlag::disabled;
  ctx.add(std::move(entry));
}

// Lists the files of a folder; problems are reported against the folder.
std::vector<FolderFile> folderFiles(Ctx& ctx, const std::wstring& folder) {
  std::vector<FolderFile> files;
  WIN32_FIND_DATAW data{};
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
  FindHandle find(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) {
    const DWORD error = GetLastError();
    // A folder that is not there is an empty place and no problem.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      ctx.addProblem(folder, windowsRefusedText(error));
    }
    return files;
  }
  do {
    // After a stop the files found so far are still returned.
    if (scanStopped()) return files;
    // In a do-while loop continue goes to the condition, so FindNextFileW still moves on. This
    // also passes over the "." and ".." entries.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The size comes in two halves of 32 bits: a high half of 1 and a low half of 5 make
    // 4294967301.
    files.push_back({data.cFileName, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
  } while (FindNextFileW(find.get(), &data));
  // The loop ends when FindNextFileW fails, and ERROR_NO_MORE_FILES is the normal reason. With
  // another code the list is cut short, which is reported while the files already found are kept.
  if (GetLastError() != ERROR_NO_MORE_FILES) ctx.addProblem(folder, L"could not be read to the end.");
  return files;
}

// Without the folder's path there is nothing to list, so the given tags are marked unread for this
// user. Otherwise the lack of entries would look like empty folders.
void reportMissingShellFolder(Ctx& ctx, const EntryScope& scope, const std::wstring& folderWord,
                              std::initializer_list<const wchar_t*> tags) {
  std::vector<std::wstring> prefixes;
  for (const wchar_t* tag : tags) prefixes.push_back(entryKey(Kind::Hijacks, tag, scope.sid));
  Ctx::LocationScope location(ctx, std::move(prefixes));
  ctx.addProblem(scope.user + L"'s " + folderWord + L" folder", L"its shell-folder value could not be read.");
}

}  // namespace

std::wstring associationClassText(const std::wstring& className) {
  if (equalsNoCase(className, L"exefile")) return L"a program (.exe)";
  if (equalsNoCase(className, L"lnkfile")) return L"a shortcut";
  if (equalsNoCase(className, L"ms-settings")) {
    return L"Settings (also fodhelper.exe and computerdefaults.exe, elevated)";
  }
  if (equalsNoCase(className, L"mscfile")) return L"a management console (also eventvwr.exe, elevated)";
  if (equalsNoCase(className, L"Folder")) return L"a folder (also sdclt.exe, elevated)";
  // Drops the four letters of "file" at the end: batfile becomes bat and the text reads "a .bat
  // file". A name shorter than four characters is used whole, which keeps the subtraction from
  // wrapping round.
  const std::wstring stem = className.size() < 4 ? className : className.substr(0, className.size() - 4);
  return L"a ." + stem + L" file";
}

// The size is not used; the parameter is there so that the function fits FileFilter.
bool isPowerShellProfileName(const std::wstring& name, std::uint64_t) {
  const std::wstring lower = toLower(name);
  const std::wstring hostSuffix = L"_profile.ps1";
  // The suffix has 12 characters and something must stand before it:
  // microsoft.powershell_profile.ps1 passes and _profile.ps1 alone does not. The length test also
  // comes before the subtraction, which would wrap on a shorter name.
  return lower == L"profile.ps1" ||
         (lower.size() > 12 && lower.compare(lower.size() - hostSuffix.size(), hostSuffix.size(), hostSuffix) == 0);
}

FileFilter officeStartupFilter(const std::wstring& folder) {
  // The folder is captured by value, because the filter is called after this function has
  // returned.
  return [folder](const std::wstring& name, std::uint64_t size) {
    if (equalsNoCase(name, L"desktop.ini")) return false;
    // A file is left out only when all the signs agree: the ~$ prefix, one of the two sizes and a
    // first byte from 1 to 54. If it cannot be opened or read it stays in the list.
    if (name.size() >= 3 && name[0] == L'~' && name[1] == L'$' && (size == 162 || size == 165)) {
      // Full sharing keeps this read from blocking a program that uses the file, and the reparse
      // flag opens a link itself and not what it points to.
      Handle file(CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      unsigned char first = 0;
      DWORD read = 0;
      // An Office owner file starts with the length of the owner's name.
      if (file.valid() && ReadFile(file.get(), &first, 1, &read, nullptr) && read == 1 && first >= 1 && first <= 54) {
        return false;
      }
    }
    return true;
  };
}

// Turns the files of one start folder into entries for one owner. The filter decides which names
// count, and an empty sid in the scope means a machine folder, which has no allowance and no
// ownership test.
void listFolderFiles(Ctx& ctx, const std::wstring& folder, const std::wstring& tag, const EntryScope& scope,
                     const std::wstring& group, const FileFilter& filter, const std::wstring& detail) {
  // Tested on the path alone, so no attempt is made to reach a remote machine. Such a folder gives
  // neither entries nor a problem.
  if (folder.empty() || cmdline::isRemotePath(folder)) return;
  Ctx::LocationScope location(ctx, {entryKey(Kind::Hijacks, tag, scope.sid)});
  const userenv::FolderVerdict verdict = userenv::classifyUserFile(scope.sid, folder);
  if (verdict == userenv::FolderVerdict::missing || verdict == userenv::FolderVerdict::remote) return;
  // Applies to a user's folder only; it makes the entries below view only.
  const bool notOwn = !scope.sid.empty() && verdict == userenv::FolderVerdict::notOwn;
  std::vector<FolderFile> files = folderFiles(ctx, folder);
  // A user's folder is read within the limits of the scan step; the rest is counted as not checked.
  if (!scope.sid.empty()) files.resize(userItemAllowance(files.size(), folder));
  for (const FolderFile& file : files) {
    const bool switchedOff = isSwitchedOffFileName(file.name);
    const std::wstring base = switchedOnFileName(file.name);
    // The filter sees the name without the switched-off mark, so a profile.ps1 that is switched
    // off is still recognised.
    if (!filter(base, file.size)) continue;
    if (switchedOff) {
      // The live file and its switched-off twin share the base name and with it the identity, so
      // only the live one is listed.
      bool live = false;
      for (const FolderFile& other : files) live = live || equalsNoCase(other.name, base);
      if (live) continue;
    }
    Entry entry = makeHijackEntry(tag, scope, base, base, folder, group);
    // The path has the name as it is on disk, mark included, while the entry's key and name use
    // the base name.
    const std::wstring path = folder + L"\\" + file.name;
    entry.command = path;
    entry.payload = path;
    entry.flags |= locationFlags(path, scope.sid) | EntryFlag::startupFile;
    entry.detail = detail;
    if (switchedOff) entry.flags |= EntryFlag::disabled;
    if (notOwn) {
      entry.flags |= EntryFlag::fixedState | EntryFlag::undeletable;
      entry.detail += L" (the folder is not this user's own: view only)";
    }
    ctx.add(std::move(entry));
  }
}

// Reads a user's classes and the machine's in different ways. For a user each command found
// becomes an entry; for the machine the value is handed to scanValue with the default that Windows
// sets, so that a changed command can be told from the normal one.
void scanAssociations(Ctx& ctx) {
  for (const userenv::UserHive& user : ctx.users) {
    if (!user.hasClasses || !scanWantsUser(user.sid)) continue;
    for (const wchar_t* className : kUserClasses) scanUserClass(ctx, user, className);
  }
  if (!scanWantsMachine()) return;
  const EntryScope scope = machineScope(false);
  for (const wchar_t* className : kMachineClasses) {
    HijackPattern pattern;
    pattern.tag = L"Assoc_Machine";
    pattern.item = className;
    pattern.group = kGroupAssociations;
    pattern.commandMode = CommandMode::Analysed;
    // The normal command runs the file itself and passes its arguments on, which is why the text
    // below speaks of something run instead of the file.
    pattern.windowsDefault = L"\"%1\" %*";
    const std::wstring classText = associationClassText(className);
    pattern.describe = [classText](const Entry& entry) {
      return L"Opening " + classText + L" runs " + entryTarget(entry) + L" instead of the file itself";
    };
    scanValue(ctx, HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Classes\\") + className + L"\\shell\\open\\command",
              KEY_WOW64_64KEY, L"", scope, pattern);
  }
}

namespace {

void scanMachineStartFiles(Ctx& ctx, const std::wstring& psGroup) {
  // The 64-bit and the 32-bit PowerShell each have a profile folder of their own, so each gets its
  // own tag and the same file name in both gives two entries.
  listFolderFiles(ctx, ctx.system32Dir + L"\\WindowsPowerShell\\v1.0", L"PS_Profile", machineScope(false), psGroup,
                  isPowerShellProfileName, L"Windows PowerShell runs it at every start, for every user");
  listFolderFiles(ctx, ctx.sysWow64Dir + L"\\WindowsPowerShell\\v1.0", L"PS_Profile32", machineScope(true), psGroup,
                  isPowerShellProfileName, L"32-bit Windows PowerShell runs it at every start, for every user");
  listFolderFiles(ctx, userenv::expandFor(L"%ProgramFiles%\\PowerShell\\7", std::wstring()), L"PS_Profile7",
                  machineScope(false), psGroup, isPowerShellProfileName,
                  L"PowerShell 7 runs it at every start, for every user");
}

void scanUserStartFiles(Ctx& ctx, const userenv::UserHive& user, const std::wstring& psGroup) {
  const EntryScope scope = userScope(user);
  // The Documents folder can be moved, so its path is asked for under its shell-folder name,
  // Personal, and not built from the profile path.
  const std::wstring documents = userenv::shellFolder(user.sid, L"Personal");
  if (!documents.empty()) {
    listFolderFiles(ctx, documents + L"\\WindowsPowerShell", L"PS_ProfileUser", scope, psGroup,
                    isPowerShellProfileName, L"Windows PowerShell runs it at every start for " + scope.user);
    listFolderFiles(ctx, documents + L"\\PowerShell", L"PS_ProfileUser7", scope, psGroup, isPowerShellProfileName,
                    L"PowerShell 7 runs it at every start for " + scope.user);
  } else {
    // Both PowerShell folders lie under Documents, so both tags become unread together. The
    // AppData branch below does the same for Word and Excel.
    reportMissingShellFolder(ctx, scope, L"Documents", {L"PS_ProfileUser", L"PS_ProfileUser7"});
  }
  const std::wstring appData = userenv::shellFolder(user.sid, L"AppData");
  if (!appData.empty()) {
    const std::wstring word = appData + L"\\Microsoft\\Word\\STARTUP";
    const std::wstring excel = appData + L"\\Microsoft\\Excel\\XLSTART";
    // The filter gets the same folder as the listing, because it opens a suspected owner file
    // again by folder and name.
    listFolderFiles(ctx, word, L"Office_WordStartup", scope, L"Office", officeStartupFilter(word),
                    L"Word loads it at every start (templates and add-ins run their macros)");
    listFolderFiles(ctx, excel, L"Office_ExcelStartup", scope, L"Office", officeStartupFilter(excel),
                    L"Excel opens it at every start (workbooks and add-ins run their macros)");
  } else {
    reportMissingShellFolder(ctx, scope, L"AppData", {L"Office_WordStartup", L"Office_ExcelStartup"});
  }
}

}  // namespace

// The machine's folders are read only in a step that asks for them, and each user's only when the
// step wants that SID; a step for one user therefore passes over the rest.
void scanStartFiles(Ctx& ctx) {
  const std::wstring psGroup = L"PowerShell profile";
  if (scanWantsMachine()) scanMachineStartFiles(ctx, psGroup);
  for (const userenv::UserHive& user : ctx.users) {
    if (scanWantsUser(user.sid)) scanUserStartFiles(ctx, user, psGroup);
  }
}

}  // namespace corvantis::autostart
