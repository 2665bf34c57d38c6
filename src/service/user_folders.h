// The folders a window sends as its user's own, which the engine then counts as risky for that
// user's own programs alone: the service takes only those that are the user's own known folders as
// it reads them for that user itself, never a drive's root, the Windows or a program folder or
// another user's profile, and puts them in that user's share of the list. The user writes where its
// known folders point, so a folder it sends harms no other user's programs. Every side compares a
// folder in one form (canonicalFolderKey); a spelling that has none is refused. A folder on a drive
// letter is judged as the folder the letter leads to in the user's own logon session (a subst or a
// mapped drive the service does not have), since that is where the user's programs there run from;
// one whose letter leads nowhere the service can name is refused. A refused folder is recorded once.
// A user's own folders are also read at its sign-in, whether its window runs or not, and taken
// alike; they are read again every few seconds while the user stays signed in, so that a known folder
// moved, a drive letter defined later or a subst drive pointed elsewhere counts within seconds.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/pipe_server.h"

namespace corvantis::service {

// A user's own folders as the service reads them for that user.
struct OwnFolders {
  std::vector<std::wstring> folders;  // the known folders a window sends and the temporary folder
  std::wstring profile;               // the user's profile folder; empty when unknown
  // What each drive letter (lower case) of the folders stands for in the user's own logon session,
  // as QueryDosDeviceW answers there: "\??\C:\Tools" for a subst drive, a redirector's device for
  // a mapped one, "\Device\HarddiskVolume3" for a drive of the machine; empty for a letter the
  // session does not have. A letter not listed is taken as the service has it.
  std::map<wchar_t, std::wstring> drives;

  bool operator==(const OwnFolders&) const = default;
};

// What a drive ("Q:") stands for where it is asked; empty when it names nothing there.
using DriveLookup = std::function<std::wstring(const std::wstring& drive)>;
// QueryDosDeviceW's first answer in this thread's context: a user's logon session's drives while
// the thread impersonates the user, else the service's own.
std::wstring dosDeviceTarget(const std::wstring& drive);
// Fills own.drives with `lookup`'s answers for the letters of the folders and the profile, and for
// the letters that the subst drives among them lead to.
void lookUpDrives(OwnFolders& own, const DriveLookup& lookup);
// The folder key (canonicalFolderKey) with its drive letter followed through `own.drives` to where
// it leads: a subst drive's folder, a mapped drive's share ("\\server\share\..."), the same drive
// of the machine under the letter the service has for it; the key itself when the letter is not
// listed or stands for the same as `serviceLookup` finds. Empty, with the reason, when the letter
// names nothing in the user's session or leads to nothing the service can name.
std::wstring followUserDrive(const std::wstring& key, const OwnFolders& own, std::wstring& reason,
                             const DriveLookup& serviceLookup = dosDeviceTarget);
// The token's own folders: its known folders, temporary folder and profile, its drive letters
// looked up while impersonating it. False when they cannot be read.
bool readTokenFolders(HANDLE token, OwnFolders& own);

// Reads the own folders of the client's user; false when they cannot be read for that user.
using OwnFolderReader = std::function<bool(const pipe::ClientInfo& client, OwnFolders& own)>;
// The real reader: the client process's token, when its user is the client's, asked for the known
// folders a window sends (SHGetKnownFolderPath), the temporary folder (the user's environment) and
// the profile folder.
bool readOwnFolders(const pipe::ClientInfo& client, OwnFolders& own);

// Reads the user signed in to the session: its SID and its own folders; false when they cannot be
// read (no user there).
using SessionFolderReader = std::function<bool(std::uint32_t session, std::wstring& sid, OwnFolders& own)>;
// The real reader: the session's user token (WTSQueryUserToken), read as readTokenFolders does.
bool readSessionFolders(std::uint32_t session, std::wstring& sid, OwnFolders& own);

// Why the service never takes the folder as one user's, whoever it belongs to: a drive's or share's
// root, the Windows or a program folder, below or above one, the profiles folder or above it, or a
// folder in another user's profile. Empty when none of that holds. `key` and `ownProfile` are
// canonical folder keys (canonicalFolderKey).
std::wstring neverUsersFolder(const std::wstring& key, const std::wstring& ownProfile);

// What becomes of the folders one request sends.
struct SentFolders {
  std::vector<std::wstring> taken;  // canonical folder keys, for the user's share
  // The others' keys (the text itself where it has no canonical form), each with its reason.
  std::vector<std::pair<std::wstring, std::wstring>> refused;
};
// Sorts the sent folders against the user's own. A folder is taken only when it is one of them and
// neverUsersFolder finds nothing, each judged where its drive letter leads (followUserDrive). With `own` null (not read) every folder is refused, for `unread`
// (null: "the user's own folders could not be read").
SentFolders sortSentFolders(const std::vector<std::wstring>& sent, const OwnFolders* own,
                            const wchar_t* unread = nullptr);

// The service's intake of users' folders: only a user account's (isUserSid) are read, each user's
// own folders at most every 30 seconds, and the refused folders already recorded, so that a user's
// refusals are recorded once each (at most kRecordedPerUser of them, then once that no more are).
// Any thread.
class UserFolderIntake {
 public:
  static constexpr std::uint64_t kOwnFoldersAgeMs = 30000;
  static constexpr std::size_t kRecordedPerUser = 64;

  struct Outcome {
    std::vector<std::wstring> taken;
    std::wstring refusal;  // the window's answer when a folder was refused; empty when none was
    std::wstring record;   // the line to record; empty when every refusal was recorded before
  };

  explicit UserFolderIntake(OwnFolderReader reader = {});
  Outcome take(const pipe::ClientInfo& client, const std::vector<std::wstring>& sent, std::uint64_t nowMs);
  // The own folders of a user read for its session (at its sign-in and while it stays), no window
  // sending them: each is sorted as if sent (the same checks), and the read is kept as the user's
  // for the next half minute.
  Outcome takeSignedIn(const std::wstring& sid, const OwnFolders& own, std::uint64_t nowMs);

 private:
  // The answer and the line to record of the user's sorted folders; `what` names them in the line.
  Outcome outcomeOf(const std::wstring& sid, SentFolders sorted, const wchar_t* what);

  struct User {
    OwnFolders own;
    std::uint64_t readAt = 0;
    bool read = false;
    std::set<std::wstring> recorded;  // refused keys recorded
    bool recordingEnded = false;
  };
  OwnFolderReader reader_;
  std::mutex mutex_;  // guards users_; never held while the reader runs
  std::map<std::wstring, User> users_;  // by SID: as many as the accounts whose windows connect
};

// The users signed in to sessions, followed on a thread of its own: each followed session's user
// and own folders are read at once when it arrives (a sign-in, unlock or connect, or the start's
// listing) and again every `lookMs` while it stays, and a read is handed to `take` when the session
// arrived or the read differs from the session's last one. A read costs the user's known folders,
// its environment and a QueryDosDeviceW per letter; nothing of it runs on the service's loop. A
// session is followed until its sign-out; a session whose user cannot be read is looked at again.
class SignedInFollower {
 public:
  static constexpr std::uint32_t kLookMs = 2000;
  // Called on the follower's thread, never under its lock.
  using Take = std::function<void(std::uint32_t session, const std::wstring& sid, const OwnFolders& own)>;

  // An empty `reader` reads the real session (readSessionFolders).
  SignedInFollower(SessionFolderReader reader, Take take, std::uint32_t lookMs = kLookMs);
  ~SignedInFollower();
  SignedInFollower(const SignedInFollower&) = delete;
  SignedInFollower& operator=(const SignedInFollower&) = delete;

  // The session's user arrived: read it at once and follow it from then on. Any thread.
  void arrived(std::uint32_t session);
  // The session's user signed out: no longer followed. Any thread.
  void left(std::uint32_t session);
  // Ends the thread and waits for it; nothing is handed on after it returns.
  void stop();

 private:
  struct Followed {
    bool arrived = true;  // read it now, and hand the read on whatever it holds
    bool read = false;    // `sid` and `own` hold the last read
    std::wstring sid;
    OwnFolders own;
  };
  void run();
  void follow();  // run's rounds, until the stop

  SessionFolderReader reader_;
  Take take_;
  std::uint32_t lookMs_;
  std::mutex mutex_;  // guards the four below; never held while a session is read or a read taken
  std::condition_variable wake_;
  std::map<std::uint32_t, Followed> sessions_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first session
};

}  // namespace corvantis::service
