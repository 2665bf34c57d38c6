#include "service/service_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/privilege.h"
#include "core/protected_files.h"
#include "core/seam.h"
#include "core/shell.h"
#include "engine/frozen_journal.h"

namespace corvantis::service {

namespace {

constexpr int kMaxResetDepth = 16;

Seam<std::uint32_t(const std::wstring&)>& journalReleaseSeam() {
  static Seam<std::uint32_t(const std::wstring&)> seam;
  return seam;
}

bool opElevated(const DataFolderOps& ops) { return ops.elevated ? ops.elevated() : isElevated(); }
bool opOwnerAccepted(const DataFolderOps& ops, HANDLE folder) {
  return ops.ownerAccepted ? ops.ownerAccepted(folder) : ownerIsSystemOrAdmins(folder);
}
bool opAclProtected(const DataFolderOps& ops, HANDLE folder) {
  return ops.aclProtected ? ops.aclProtected(folder) : aclIsProtected(folder);
}
bool opProtect(const DataFolderOps& ops, HANDLE folder) {
  return ops.protect ? ops.protect(folder) : protectDataFolderHandle(folder);
}

bool ownByAdministrators(HANDLE item) {
  alignas(8) unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return false;
  ScopedThreadPrivilege takeOwnership(SE_TAKE_OWNERSHIP_NAME);
  return SetSecurityInfo(item, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}
bool opOwnItem(const DataFolderOps& ops, HANDLE item) { return ops.ownItem ? ops.ownItem(item) : ownByAdministrators(item); }

bool itemIsLink(const DataFolderOps& ops, HANDLE item) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool read = ops.pinned.attributeTag
                        ? ops.pinned.attributeTag(item, info)
                        : GetFileInformationByHandleEx(item, FileAttributeTagInfo, &info, sizeof info) != FALSE;
  // A reparse point of any kind inside is not the program's: it is taken away, not followed.
  return read && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool deleteByHandle(HANDLE item) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(item, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// The folder's access list; `descriptor` keeps the memory it points into. Null when it cannot be
// built or has no list.
PACL folderDacl(LocalMemory& descriptor) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  descriptor.reset(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

// Makes the folder with its access list in the same call, so there is no moment in which it exists
// unprotected; false when anything is at the name already (a link or folder planted meanwhile).
bool createProtectedFolder(const std::wstring& folder, const DataFolderOps& ops) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  LocalMemory descriptor(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (ops.createFolder) return ops.createFolder(folder, &attributes);
  return CreateDirectoryW(folder.c_str(), &attributes) != FALSE;
}

// The warning lines of a folder that was changed go to the folder's own log when none is open yet.
void warnInFolder(const std::wstring& folder, const std::wstring& line) {
  Log& log = Log::instance();
  if (log.path().empty()) log.open(childPath(folder, L"logs"));
  log.write(Level::Warning, line);
}

void warn(const std::wstring& line) { Log::instance().write(Level::Warning, line); }

// Opens the pinned folder again with the rights to change its owner and list, protects it and
// resets everything inside. False (with the error in `error`) when the open or the protection
// failed; `failures` counts the items inside that could not be reset.
bool takeOver(const std::wstring& folder, const DataFolderOps& ops, int& failures, DWORD& error) {
  PinnedFolder pinned;
  pinned.seam = ops.pinned;
  if (pinned.open(folder, FILE_LIST_DIRECTORY | WRITE_DAC | WRITE_OWNER) != FolderProblem::none) {
    error = pinned.lastError ? pinned.lastError : ERROR_ACCESS_DENIED;
    return false;
  }
  if (!opProtect(ops, pinned.handle.get())) {
    error = GetLastError();
    if (error == ERROR_SUCCESS) error = ERROR_ACCESS_DENIED;
    return false;
  }
  failures = 0;
  resetItemsInside(pinned.handle.get(), folder, 0, failures, ops);
  return true;
}

std::wstring failureSuffix(int failures) {
  if (failures == 0) return std::wstring();
  return L"; " + std::to_wstring(failures) + L" item(s) inside could not be reset";
}

}  // namespace

bool protectDataFolderHandle(HANDLE folder) {
  LocalMemory descriptor;
  PACL dacl = folderDacl(descriptor);
  if (!dacl) return false;
  // protectHandle settles the owner; the folder's own list then adds the users' read access.
  protectHandle(folder);
  SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                  nullptr, dacl, nullptr);
  return ownerIsSystemOrAdmins(folder) && aclIsProtected(folder);
}

int prepareDataFolder(const std::wstring& folder, const DataFolderOps& ops) {
  if (!opElevated(ops)) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return kFolderRefused;
    const bool plainFolder =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return plainFolder ? kFolderFine : kFolderRefused;
  }

  PinnedFolder pinned;
  pinned.seam = ops.pinned;
  const FolderProblem problem = pinned.open(folder, FILE_LIST_DIRECTORY);

  if (problem == FolderProblem::link || problem == FolderProblem::notAFolder) {
    const bool isLink = problem == FolderProblem::link;
    const std::wstring setAside = folder + L".untrusted";
    // A link is removed itself; what it leads to is left alone.
    const bool removed = isLink ? RemoveDirectoryW(folder.c_str()) != FALSE
                                : MoveFileExW(folder.c_str(), setAside.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (!removed) {
      const DWORD error = GetLastError();
      warn(L"The data folder " + folder + L" " + folderProblemText(problem, error) +
           L" and could not be taken away (error " + std::to_wstring(error) + L"): it is not used.");
      return kFolderRefused;
    }
    if (!createProtectedFolder(folder, ops)) {
      const DWORD error = GetLastError();
      warn(L"The data folder " + folder + L" could not be made new after what was in its place was taken away (error " +
           std::to_wstring(error) + L"; something may have been put there again): it is not used.");
      return kFolderRefused;
    }
    const std::wstring detail = isLink ? L", there was a link to another place: the link was removed (not what it led to)"
                                       : L", there was a file: it was renamed to " + setAside;
    warnInFolder(folder, L"Under the data folder's name, " + folder + detail + L" and the folder was made new.");
    return kFolderMadeNew;
  }

  if (problem == FolderProblem::none) {
    const bool ownerAccepted = opOwnerAccepted(ops, pinned.handle.get());
    // A folder of the right owner whose list lets others write (an earlier version granted each
    // window's user modify access) is tightened as a foreign one would be.
    const bool aclAccepted = ownerAccepted && opAclProtected(ops, pinned.handle.get());
    pinned.close();
    if (aclAccepted) return kFolderFine;

    int failures = 0;
    DWORD error = ERROR_SUCCESS;
    if (takeOver(folder, ops, failures, error)) {
      if (ownerAccepted) {
        warnInFolder(folder, L"The data folder " + folder +
                                 L" let other users change its files. Now only SYSTEM and Administrators may change"
                                 L" it; users may read it" +
                                 failureSuffix(failures) + L".");
      } else {
        warnInFolder(folder, L"The data folder " + folder +
                                 L" was not made by Corvantis (its owner was neither SYSTEM nor Administrators). It now"
                                 L" belongs to Administrators, with access for SYSTEM and Administrators only" +
                                 failureSuffix(failures) +
                                 L". Files that were in it before are still there: check settings.ini and rules.tsv.");
      }
      return kFolderFine;
    }
    if (ownerAccepted) {
      warn(L"The data folder " + folder + L" lets other users change its files and could not be protected (error " +
           std::to_wstring(error) + L"): it is not used.");
    } else {
      warn(L"The data folder " + folder + L" was made by somebody else and could not be taken over (error " +
           std::to_wstring(error) + L").");
    }
    return kFolderRefused;
  }

  warn(L"The data folder " + folder + L" was made by somebody else and could not be taken over (error " +
       std::to_wstring(pinned.lastError) + L").");
  return kFolderRefused;
}

bool secureDataFolder(const std::wstring& folder) { return secureDataFolder(folder, DataFolderOps{}); }

bool secureDataFolder(const std::wstring& folder, const DataFolderOps& ops) {
  if (folder.empty()) return false;
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const int prepared = prepareDataFolder(folder, ops);
    // Made new: made with its access list already (prepareDataFolder), so nothing is set by path.
    if (prepared != kFolderMadeNew) return prepared == kFolderFine;
  } else {
    const std::wstring parent = folderOf(folder);
    if (!parent.empty() && parent != folder) createFolders(parent);
    if (!createProtectedFolder(folder, ops)) {
      // Something took the name since it was found missing: it is not the program's.
      warn(L"The data folder " + folder + L" could not be made (error " + std::to_wstring(GetLastError()) +
           L"): it is not used.");
      return false;
    }
  }
  // What was made is pinned once more: a link slipped into its place is never used.
  PinnedFolder pinned;
  pinned.seam = ops.pinned;
  return pinned.open(folder, 0) == FolderProblem::none;
}

DataFolderCheck checkDataFolder(const std::wstring& folder, const DataFolderOps& ops) {
  DataFolderCheck check;
  check.usable = secureDataFolder(folder, ops);
  return check;
}

void resetItemsInside(HANDLE folder, const std::wstring& folderPath, int depth, int& failures,
                      const DataFolderOps& ops) {
  if (depth > kMaxResetDepth) {
    ++failures;
    return;
  }
  std::vector<FolderEntry> entries;
  if (!listFolderByHandle(folder, entries)) ++failures;
  // An empty list that is not protected: the item keeps only what it inherits.
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
    failures += static_cast<int>(entries.size());
    return;
  }
  for (const FolderEntry& entry : entries) {
    const std::wstring path = childPath(folderPath, entry.name);
    // READ_CONTROL as well: the reset reads the item's list to work out what it inherits.
    Handle item(CreateFileW(path.c_str(),
                            WRITE_DAC | WRITE_OWNER | DELETE | READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES |
                                FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!item) {
      ++failures;
      continue;
    }
    if (itemIsLink(ops, item.get())) {
      if (!deleteByHandle(item.get())) ++failures;
      continue;
    }
    if (!opOwnItem(ops, item.get())) ++failures;
    if (SetSecurityInfo(item.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, &empty, nullptr) != ERROR_SUCCESS) {
      ++failures;
    }
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      resetItemsInside(item.get(), path, depth + 1, failures, ops);
    }
  }
}

std::wstring dataFolderRefusedMessage() {
  return L"Corvantis's service cannot start: its data folder is not safe (see the Application log).\n\nThe folder " +
         programDataDir() +
         L" is a link to another place, or was made by somebody else, and could not be made Corvantis's own; the "
         L"service does not work in such a folder and stays stopped. To fix it, an administrator removes or renames "
         L"that folder and then runs Corvantis Setup again (or \"Corvantis.exe --install-service\" as administrator). "
         L"The details are in the Windows Application log (source Corvantis).";
}

std::uint32_t releaseJournalAtServiceStart(const std::wstring& folder, const DataFolderCheck& check) {
  // A refused folder may hold a journal anybody wrote: resuming what it lists would let them
  // release programs the previous run held.
  if (!check.usable || folder.empty()) return 0;
  if (auto replacement = journalReleaseSeam().current()) return (*replacement)(folder);
  return releaseFromJournal(folder);
}

namespace test_seams {
JournalRelease setJournalRelease(JournalRelease release) { return journalReleaseSeam().replace(std::move(release)); }
}  // namespace test_seams

}  // namespace corvantis::service
