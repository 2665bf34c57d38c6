/*
 * Decides whether a program's path falls under a folder rule that exempts it from being held.
 * isNeverHoldPath goes through the system folders, if switched on, and then the configured rules;
 * neverHoldCheck tests the path against one rule, first by pattern, then by what kind of folder it
 * is and who can write there. Write access comes from the folder's DACL, leaving out the accounts
 * isTrustedWriter accepts, unless a test has set a probe that answers instead. Network rules
 * already logged are remembered in one static set with its own mutex.
 */
#include "engine/never_hold.h"

#include <aclapi.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/seam.h"
#include "core/text.h"
#include "engine/folder_policy.h"

namespace corvantis {

namespace {

constexpr size_t kNetworkNoteLimit = 256;

Seam<int(const std::wstring&)>& writeProbeSeam() {
  static Seam<int(const std::wstring&)> seam;
  return seam;
}

struct NetworkNotes {
  std::mutex mutex;
  std::set<std::wstring> texts;
};

NetworkNotes& networkNotes() {
  static NetworkNotes notes;
  return notes;
}

bool isEveryone(PSID sid) {
  SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  static const BYTE world[6] = {0, 0, 0, 0, 0, 1};
  return memcmp(authority->Value, world, 6) == 0 && *GetSidSubAuthorityCount(sid) == 1 &&
         *GetSidSubAuthority(sid, 0) == SECURITY_WORLD_RID;
}

// The network warning is written once per rule text (letter case ignored) and at most 256 times.
void noteNetworkRule(const std::wstring& ruleText) {
  bool added = false;
  {
    NetworkNotes& notes = networkNotes();
    std::lock_guard<std::mutex> lock(notes.mutex);
    if (notes.texts.size() < kNetworkNoteLimit) added = notes.texts.insert(toLower(ruleText)).second;
  }
  // Logged after the lock is released, so other threads do not wait on notes.mutex during the
  // write.
  if (added) {
    Log::instance().write(Level::Warning, L"Never hold: " + ruleText +
                                              L" is a network folder. Who may write there cannot be checked from "
                                              L"this PC, so programs in it are held like any other.");
  }
}

// Drops the final "\" unless only a drive root is left.
std::wstring withoutFinalSlash(const std::wstring& folder) {
  if (folder.size() > 3 && folder.back() == L'\\') return folder.substr(0, folder.size() - 1);
  return folder;
}

}  // namespace

// Needs a valid SID, which daclLetsOthersWrite checks first. Goes by the authority and the first
// and last subauthorities: S-1-5-32-544 passes, as does S-1-5-21-a-b-c-512 with its five
// subauthorities, while S-1-5-21-a-b-c-1001 does not.
bool isTrustedWriter(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 5; ++i) {
    if (authority->Value[i] != 0) return false;
  }
  const BYTE kind = authority->Value[5];
  if (kind == 3 || kind == 15) return true;  // creator owner and group; application packages
  if (kind != 5) return false;
  const DWORD count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  const DWORD first = *GetSidSubAuthority(sid, 0);
  const DWORD last = *GetSidSubAuthority(sid, count - 1);
  if (count == 1) return first == 18 || first == 19 || first == 20 || first == 114;
  if (first == 32 && last == 544) return true;
  if (first >= 80 && first <= 111) return true;
  return count == 5 && first == 21 && (last == 512 || last == 518 || last == 519);
}

bool daclLetsOthersWrite(const ACL* dacl) {
  // A null DACL grants everyone full access, while one without entries grants nothing and ends in
  // false.
  if (!dacl) return true;
  GENERIC_MAPPING mapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  std::vector<std::pair<PSID, DWORD>> denied;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), index, &raw) || !raw) continue;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(raw);
    // An inherit-only entry applies to what is created below the folder, not to the folder itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const BYTE type = header->AceType;
    if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_ALLOWED_CALLBACK_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceSize < 12) continue;
    // The three kinds share the layout of header, mask and SID.
    ACCESS_ALLOWED_ACE* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    if (!IsValidSid(sid)) continue;
    DWORD mask = ace->Mask;
    // Turns generic rights such as GENERIC_WRITE into specific file rights, so that they can be
    // compared with kFolderWriteRights.
    MapGenericMask(&mask, &mapping);
    mask &= kFolderWriteRights;
    if (!mask) continue;
    if (type == ACCESS_DENIED_ACE_TYPE) {
      denied.emplace_back(sid, mask);
      continue;
    }
    if (isTrustedWriter(sid)) continue;
    // Order matters: a deny takes rights only from allows that come after it, and only if it names
    // Everyone or the same SID. Denies through group membership are not worked out, so the answer
    // leans towards true.
    for (const auto& [deniedSid, rights] : denied) {
      if (isEveryone(deniedSid) || EqualSid(deniedSid, sid)) mask &= ~rights;
    }
    if (mask) return true;
  }
  return false;
}

bool othersCanWrite(const std::wstring& folder, bool whenUnreadable) {
  if (auto probe = writeProbeSeam().current()) {
    // A probe answers below 0 for unreadable, 0 for no and above 0 for yes.
    int answer = (*probe)(folder);
    return answer < 0 ? whenUnreadable : answer != 0;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor);
  // dacl points into descriptor, so the descriptor has to outlive the call to daclLetsOthersWrite.
  LocalMemory owner(descriptor);
  if (error != ERROR_SUCCESS) return whenUnreadable;
  return daclLetsOthersWrite(dacl);
}

bool existingFolderOthersCanWrite(const std::wstring& folder) {
  const std::wstring target = withoutFinalSlash(folder);
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    // Only a missing folder gives false here. Other failures, such as denied access, go on to
    // othersCanWrite, where an unreadable DACL counts as writable.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  }
  return othersCanWrite(target, true);
}

bool folderWarning(const std::wstring& ruleText) {
  bool perUser = false;
  const std::wstring canonical = canonicalFolder(ruleText, &perUser);
  if (perUser) return true;
  if (canonical.size() < 3 || !iswalpha(canonical[0]) || canonical[1] != L':' || canonical[2] != L'\\') return false;
  const UINT type = driveTypeOf(canonical);
  if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR) return false;
  std::wstring fixed = canonical.substr(0, 3);
  const std::vector<std::wstring> components = splitComponents(canonical);
  for (size_t i = 1; i < components.size(); ++i) {
    if (components[i].find(L'*') != std::wstring::npos) break;
    fixed += components[i] + L"\\";
  }
  DWORD previousMode = 0;
  // Keeps Windows from showing an error box for a drive that is not ready. The loop below leaves
  // by break, so the previous mode is put back.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode);
  bool answer = false;
  while (true) {
    DWORD attributes = GetFileAttributesW(fixed.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      answer = othersCanWrite(withoutFinalSlash(fixed), false);
      break;
    }
    if (fixed.size() <= 3) break;
    fixed.pop_back();
    fixed.resize(fixed.rfind(L'\\') + 1);
  }
  SetThreadErrorMode(previousMode, nullptr);
  return answer;
}

bool subfolderOthersCanWrite(const std::wstring& canonicalRule, const std::wstring& pathKey) {
  size_t slash = pathKey.rfind(L'\\');
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : pathKey.substr(0, slash + 1);
  while (folder.size() > 3 && folderPatternMatches(canonicalRule, folder)) {
    if (cachedFolderTest(L'f', folder, existingFolderOthersCanWrite)) return true;
    folder.pop_back();
    folder.resize(folder.rfind(L'\\') + 1);
  }
  return false;
}

bool neverHoldCheck(const std::wstring& pathKey, const std::wstring& ruleText) {
  const std::wstring canonical = canonicalFolder(ruleText);
  if (!folderPatternMatches(canonical, pathKey)) return false;
  if (cachedFolderTest(L'n', ruleText, isNetworkFolder)) {
    noteNetworkRule(ruleText);
    return false;
  }
  if (cachedFolderTest(L'e', ruleText, folderWarning)) return true;
  return !subfolderOthersCanWrite(canonical, pathKey);
}

bool Settings::isNeverHoldPath(const Settings& settings, const std::wstring& pathKey) {
  if (!settings.holdExcludedOn) return false;
  if (settings.holdSystemFolders) {
    for (const std::wstring& folder : systemProgramFolders()) {
      if (neverHoldCheck(pathKey, folder)) return true;
    }
  }
  // One rule that answers true is enough; a false, as for a network folder, leaves the later rules
  // to be tried.
  for (const std::wstring& rule : settings.holdExcluded) {
    if (neverHoldCheck(pathKey, rule)) return true;
  }
  return false;
}

namespace test_seams {

FolderWriteProbe setFolderWriteProbe(FolderWriteProbe probe) { return writeProbeSeam().replace(std::move(probe)); }

// Lets the same rule text be logged again and the limit count from zero.
void clearNetworkNotes() {
  NetworkNotes& notes = networkNotes();
  std::lock_guard<std::mutex> lock(notes.mutex);
  notes.texts.clear();
}

}  // namespace test_seams

}  // namespace corvantis
