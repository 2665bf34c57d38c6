#include "service/user_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <userenv.h>

#include <algorithm>
#include <utility>

#include "autostart/registry.h"
#include "core/handle.h"
#include "core/text.h"
#include "core/token_user.h"
#include "core/user_known_folders.h"
#include "engine/folder_policy.h"

namespace corvantis::service {

namespace {

constexpr const wchar_t* kNotOwn = L"not one of the user's own folders";
constexpr const wchar_t* kNoFullPath = L"not a full folder path";
constexpr const wchar_t* kUnread = L"the user's own folders could not be read";
// SYSTEM's, a service's or an unknown account's folders count for no program.
constexpr const wchar_t* kNotAUser = L"not sent by a user account";
// How many refused folders a line names; the rest are counted.
constexpr std::size_t kNamedFolders = 4;

// The variable expanded for the token's user; empty when it is not set.
std::wstring userVariable(HANDLE token, const wchar_t* name) {
  const std::wstring reference = std::wstring(L"%") + name + L"%";
  std::wstring value(32768, L'\0');
  if (!ExpandEnvironmentStringsForUserW(token, reference.c_str(), value.data(), static_cast<DWORD>(value.size()))) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value == reference ? std::wstring() : value;
}

// The Windows and program folders as risky-folder keys, read once.
const std::vector<std::wstring>& machineProgramKeys() {
  static const std::vector<std::wstring> keys = [] {
    std::vector<std::wstring> list;
    for (const std::wstring& text : systemProgramFolders()) {
      std::wstring key = canonicalFolderKey(canonicalFolder(text));
      if (!key.empty() && !startsWithEnvironmentVariable(key)) list.push_back(std::move(key));
    }
    return list;
  }();
  return keys;
}

const std::wstring& profilesKey() {
  static const std::wstring key = canonicalFolderKey(profilesFolder());
  return key;
}

bool isRootKey(const std::wstring& key) {
  if (key.size() == 3 && key[1] == L':') return true;
  // "\\server\share\": two components.
  return key.starts_with(L"\\\\") && splitComponents(key.substr(2)).size() <= 2;
}

// "a (why), b (why) and 3 more".
std::wstring namedRefusals(const std::vector<std::pair<std::wstring, std::wstring>>& refused) {
  std::wstring text;
  for (std::size_t i = 0; i < refused.size() && i < kNamedFolders; ++i) {
    if (i != 0) text += L", ";
    text += refused[i].first + L" (" + refused[i].second + L")";
  }
  if (refused.size() > kNamedFolders) text += L" and " + formatCount(refused.size() - kNamedFolders) + L" more";
  return text;
}

}  // namespace

bool readOwnFolders(const pipe::ClientInfo& client, OwnFolders& own) {
  own = OwnFolders();
  if (!client.identityRead || client.userSid.empty() || client.pid == 0) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, client.pid));
  if (!process) return false;
  Handle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, token.put())) return false;
  // The client may have ended and its number gone to someone else's program: only a token of the
  // client's own user answers for it.
  if (!equalsNoCase(tokenUserSid(token.get()), client.userSid)) return false;
  // The folders a window sends as its user's.
  for (const KNOWNFOLDERID* id : kUserKnownFolders) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, token.get(), &path)) && path != nullptr) {
      own.folders.emplace_back(path);
    }
    CoTaskMemFree(path);
  }
  // Where GetTempPathW looks for the user: TMP, then TEMP, then the profile.
  std::wstring temp = userVariable(token.get(), L"TMP");
  if (temp.empty()) temp = userVariable(token.get(), L"TEMP");
  wchar_t profile[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (GetUserProfileDirectoryW(token.get(), profile, &size)) own.profile = profile;
  if (temp.empty()) temp = own.profile;
  if (!temp.empty()) own.folders.push_back(std::move(temp));
  return true;
}

std::wstring neverUsersFolder(const std::wstring& key, const std::wstring& ownProfile) {
  if (isRootKey(key)) return L"a drive's root";
  for (const std::wstring& program : machineProgramKeys()) {
    if (startsWithNoCase(key, program)) return L"in the Windows or a program folder";
    if (startsWithNoCase(program, key)) return L"holds the Windows or a program folder";
  }
  const std::wstring& profiles = profilesKey();
  if (!profiles.empty()) {
    if (startsWithNoCase(profiles, key)) return L"holds every user's profile";
    if (startsWithNoCase(key, profiles) && (ownProfile.empty() || !startsWithNoCase(key, ownProfile))) {
      return L"in another user's profile";
    }
  }
  return {};
}

SentFolders sortSentFolders(const std::vector<std::wstring>& sent, const OwnFolders* own, const wchar_t* unread) {
  SentFolders sorted;
  std::vector<std::wstring> ownKeys;
  std::wstring ownProfile;
  if (own != nullptr) {
    for (const std::wstring& folder : own->folders) {
      std::wstring key = canonicalFolderKey(folder);
      if (!key.empty()) ownKeys.push_back(std::move(key));
    }
    ownProfile = canonicalFolderKey(own->profile);
  }
  for (const std::wstring& folder : sent) {
    std::wstring key = canonicalFolderKey(folder);
    std::wstring reason;
    if (key.empty()) {
      key = trim(folder);
      if (key.empty()) continue;  // no folder at all
      reason = kNoFullPath;
    } else if (own == nullptr) {
      reason = unread != nullptr ? unread : kUnread;
    } else if (std::find(ownKeys.begin(), ownKeys.end(), key) == ownKeys.end()) {
      reason = kNotOwn;
    } else {
      reason = neverUsersFolder(key, ownProfile);
    }
    if (reason.empty()) {
      sorted.taken.push_back(std::move(key));
    } else {
      sorted.refused.emplace_back(std::move(key), std::move(reason));
    }
  }
  return sorted;
}

UserFolderIntake::UserFolderIntake(OwnFolderReader reader) : reader_(std::move(reader)) {
  if (!reader_) reader_ = readOwnFolders;
}

UserFolderIntake::Outcome UserFolderIntake::take(const pipe::ClientInfo& client, const std::vector<std::wstring>& sent,
                                                 std::uint64_t nowMs) {
  Outcome outcome;
  if (sent.empty()) return outcome;
  const std::wstring& sid = client.userSid;
  OwnFolders own;
  bool read = false;
  const bool userAccount = client.identityRead && isUserSid(sid);
  if (userAccount) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = users_.find(sid);
      if (found != users_.end() && found->second.read && nowMs >= found->second.readAt &&
          nowMs - found->second.readAt < kOwnFoldersAgeMs) {
        own = found->second.own;
        read = true;
      }
    }
    if (!read && reader_(client, own)) {
      read = true;
      std::lock_guard<std::mutex> lock(mutex_);
      User& user = users_[sid];
      user.own = own;
      user.readAt = nowMs;
      user.read = true;
    }
  }
  SentFolders sorted = sortSentFolders(sent, read ? &own : nullptr, userAccount ? nullptr : kNotAUser);
  outcome.taken = std::move(sorted.taken);
  if (sorted.refused.empty()) return outcome;

  std::vector<std::pair<std::wstring, std::wstring>> shown;
  for (const auto& [key, reason] : sorted.refused) shown.emplace_back(logExcerpt(key, kLogNameChars), reason);
  outcome.refusal = L"Not taken as risky folders: " + namedRefusals(shown) + L"." +
                    (outcome.taken.empty() ? L"" : L" The others were taken.");

  std::vector<std::pair<std::wstring, std::wstring>> fresh;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    User& user = users_[sid];
    for (std::size_t i = 0; i < sorted.refused.size() && !user.recordingEnded; ++i) {
      if (user.recorded.contains(sorted.refused[i].first)) continue;
      if (user.recorded.size() >= kRecordedPerUser) {
        user.recordingEnded = ended = true;
        break;
      }
      user.recorded.insert(sorted.refused[i].first);
      fresh.push_back(shown[i]);
    }
  }
  if (!fresh.empty()) outcome.record = L"Folders sent as the user's own were not taken as risky folders: " +
                                       namedRefusals(fresh) + L".";
  if (ended) {
    if (!outcome.record.empty()) outcome.record += L' ';
    outcome.record += L"Further folders of this user that are not taken are not recorded.";
  }
  return outcome;
}

}  // namespace corvantis::service
