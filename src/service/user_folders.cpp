#include "service/user_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <userenv.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "autostart/registry.h"
#include "core/handle.h"
#include "core/text.h"
#include "core/token_user.h"
#include "core/user_known_folders.h"
#include "engine/folder_policy.h"
#include "service/sessions.h"

namespace corvantis::service {

namespace {

constexpr const wchar_t* kNotOwn = L"not one of the user's own folders";
constexpr const wchar_t* kNoFullPath = L"not a full folder path";
constexpr const wchar_t* kUnread = L"the user's own folders could not be read";
// SYSTEM's, a service's or an unknown account's folders count for no program.
constexpr const wchar_t* kNotAUser = L"not sent by a user account";
constexpr const wchar_t* kNoDrive = L"on a drive letter the user's session does not have";
constexpr const wchar_t* kDriveNotFollowed = L"on a drive letter whose folder the service cannot find for the user";
// A subst drive may name another: this many steps at most, as a loop of them leads nowhere.
constexpr int kDriveSteps = 8;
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

// The lower-case letter of a "x:\..." key; 0 for any other.
wchar_t driveLetterOf(const std::wstring& key) {
  return key.size() >= 3 && key[1] == L':' && key[2] == L'\\' && iswalpha(key[0]) ? towlower(key[0]) : 0;
}

// This thread acts as the token's user while it lives: the drive letters it looks up are that
// user's logon session's.
class Impersonation {
 public:
  explicit Impersonation(HANDLE token) : active_(ImpersonateLoggedOnUser(token) != FALSE) {}
  ~Impersonation() {
    if (active_) RevertToSelf();
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};

}  // namespace

std::wstring dosDeviceTarget(const std::wstring& drive) {
  wchar_t target[1024] = {};
  if (QueryDosDeviceW(drive.c_str(), target, 1024) == 0) return {};
  return target;
}

void lookUpDrives(OwnFolders& own, const DriveLookup& lookup) {
  std::vector<wchar_t> letters;
  const auto want = [&](const std::wstring& text) {
    const wchar_t letter = driveLetterOf(canonicalFolderKey(text));
    if (letter != 0 && !own.drives.contains(letter) && std::find(letters.begin(), letters.end(), letter) == letters.end()) {
      letters.push_back(letter);
    }
  };
  for (const std::wstring& folder : own.folders) want(folder);
  if (!own.profile.empty()) want(own.profile);
  while (!letters.empty()) {
    const wchar_t letter = letters.back();
    letters.pop_back();
    const std::wstring target = lookup(std::wstring(1, towupper(letter)) + L":");
    own.drives[letter] = target;
    if (target.starts_with(L"\\??\\")) want(target);  // a subst drive leads to another letter
  }
}

std::wstring followUserDrive(const std::wstring& key, const OwnFolders& own, std::wstring& reason,
                             const DriveLookup& serviceLookup) {
  std::wstring followed = key;
  for (int step = 0; step < kDriveSteps && !followed.empty(); ++step) {
    const wchar_t letter = driveLetterOf(followed);
    const auto found = letter == 0 ? own.drives.end() : own.drives.find(letter);
    if (found == own.drives.end()) return followed;
    const std::wstring& target = found->second;
    const std::wstring rest = followed.substr(2);  // "\dl\"
    if (target.empty()) {
      reason = kNoDrive;
      return {};
    }
    if (!target.starts_with(L"\\??\\")) {
      std::wstring led;
      if (const std::wstring share = redirectorUncPath(target); !share.empty()) {
        led = canonicalFolderKey(share + rest);  // a mapped drive: its share
      } else if (equalsNoCase(target, serviceLookup(std::wstring(1, towupper(letter)) + L":"))) {
        led = followed;  // the machine's drive, which the service has under the same letter
      } else {
        // A drive of the machine the session has under a letter of its own: the service's letter.
        const std::wstring mapped = ntPathToDosPath(target + rest);
        if (driveLetterOf(mapped) != 0) led = canonicalFolderKey(mapped);
      }
      if (led.empty()) reason = kDriveNotFollowed;
      return led;
    }
    // A subst drive: its folder, whose letter is looked up in the session again.
    followed = canonicalFolderKey(target + rest);
  }
  reason = kDriveNotFollowed;
  return {};
}

bool readTokenFolders(HANDLE token, OwnFolders& own) {
  own = OwnFolders();
  // The folders a window sends as its user's.
  for (const KNOWNFOLDERID* id : kUserKnownFolders) {
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, token, &path)) && path != nullptr) {
      own.folders.emplace_back(path);
    }
    CoTaskMemFree(path);
  }
  // Where GetTempPathW looks for the user: TMP, then TEMP, then the profile.
  std::wstring temp = userVariable(token, L"TMP");
  if (temp.empty()) temp = userVariable(token, L"TEMP");
  wchar_t profile[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (GetUserProfileDirectoryW(token, profile, &size)) own.profile = profile;
  if (temp.empty()) temp = own.profile;
  if (!temp.empty()) own.folders.push_back(std::move(temp));
  // A letter only the user's logon session has is found only as that user.
  Impersonation asUser(token);
  if (!asUser.active()) return false;
  lookUpDrives(own, dosDeviceTarget);
  return true;
}

bool readSessionFolders(std::uint32_t session, std::wstring& sid, OwnFolders& own) {
  sid.clear();
  own = OwnFolders();
  Handle token;
  if (!sessionUserToken(session, token)) return false;
  sid = tokenUserSid(token.get());
  return !sid.empty() && readTokenFolders(token.get(), own);
}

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
  return readTokenFolders(token.get(), own);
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
    std::wstring ignored;
    for (const std::wstring& folder : own->folders) {
      std::wstring key = followUserDrive(canonicalFolderKey(folder), *own, ignored);
      if (!key.empty()) ownKeys.push_back(std::move(key));
    }
    ownProfile = followUserDrive(canonicalFolderKey(own->profile), *own, ignored);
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
    } else if (std::wstring led = followUserDrive(key, *own, reason); !led.empty()) {
      // Judged as where it leads; a folder whose letter leads nowhere is refused as sent.
      key = std::move(led);
      reason = std::find(ownKeys.begin(), ownKeys.end(), key) == ownKeys.end() ? kNotOwn
                                                                              : neverUsersFolder(key, ownProfile);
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
  return outcomeOf(sid, sortSentFolders(sent, read ? &own : nullptr, userAccount ? nullptr : kNotAUser),
                   L"Folders sent as the user's own");
}

UserFolderIntake::Outcome UserFolderIntake::takeSignedIn(const std::wstring& sid, const OwnFolders& own,
                                                         std::uint64_t nowMs) {
  if (!isUserSid(sid) || own.folders.empty()) return {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    User& user = users_[sid];
    user.own = own;
    user.readAt = nowMs;
    user.read = true;
  }
  return outcomeOf(sid, sortSentFolders(own.folders, &own), L"The user's own folders read for its session");
}

SignedInFollower::SignedInFollower(SessionFolderReader reader, Take take, std::uint32_t lookMs)
    : reader_(reader ? std::move(reader) : SessionFolderReader(readSessionFolders)),
      take_(std::move(take)),
      lookMs_(lookMs) {}

SignedInFollower::~SignedInFollower() { stop(); }

void SignedInFollower::arrived(std::uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  sessions_[session].arrived = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&SignedInFollower::run, this);
    } catch (const std::exception&) {
      return;  // the sign-in events still read their users; nothing follows them in between
    }
  }
  wake_.notify_one();
}

void SignedInFollower::left(std::uint32_t session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session);
}

void SignedInFollower::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void SignedInFollower::run() {
  // The known folders are read as on the service's own thread, in its apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  follow();
  if (SUCCEEDED(com)) CoUninitialize();
}

void SignedInFollower::follow() {
  using Clock = std::chrono::steady_clock;
  const auto anyArrived = [this] {
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second.arrived; });
  };
  std::unique_lock<std::mutex> lock(mutex_);
  auto nextLook = Clock::now() + std::chrono::milliseconds(lookMs_);
  for (;;) {
    wake_.wait_until(lock, nextLook, [&] { return stopping_ || anyArrived(); });
    if (stopping_) return;
    const bool due = Clock::now() >= nextLook;
    if (due) nextLook = Clock::now() + std::chrono::milliseconds(lookMs_);
    // The round reads copies: the reads take their time, and sessions come and go meanwhile.
    std::vector<std::pair<std::uint32_t, Followed>> round;
    for (auto& [session, followed] : sessions_) {
      if (due || followed.arrived) round.emplace_back(session, followed);
      followed.arrived = false;
    }
    lock.unlock();
    for (const auto& [session, last] : round) {
      std::wstring sid;
      OwnFolders own;
      if (!reader_(session, sid, own)) continue;  // nobody there now, or not readable: looked at again
      {
        std::lock_guard<std::mutex> relock(mutex_);
        if (stopping_) return;
        const auto found = sessions_.find(session);
        if (found == sessions_.end()) continue;  // signed out meanwhile
        found->second.read = true;
        found->second.sid = sid;
        found->second.own = own;
      }
      if (last.arrived || !last.read || sid != last.sid || own != last.own) take_(session, sid, own);
    }
    lock.lock();
  }
}

UserFolderIntake::Outcome UserFolderIntake::outcomeOf(const std::wstring& sid, SentFolders sorted, const wchar_t* what) {
  Outcome outcome;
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
  if (!fresh.empty()) outcome.record = what + std::wstring(L" were not taken as risky folders: ") + namedRefusals(fresh) + L".";
  if (ended) {
    if (!outcome.record.empty()) outcome.record += L' ';
    outcome.record += L"Further folders of this user that are not taken are not recorded.";
  }
  return outcome;
}

}  // namespace corvantis::service
