// The process-wide log: every line goes to a text file in the data folder's logs folder (one file
// per start, rotated by size) and to an in-memory ring of the last 5000 lines that the Logs page
// shows. A window connected to the service forwards its lines there instead (setRemote) and fills
// its ring with the lines it fetches back (appendRemote).
//
// Lines a user causes (their own autostart places, their window's requests) carry that user as
// their cause (ScopedLogCause): each user may cause a fixed amount of text an hour, and those lines
// go to files of their own in the "users" folder beside the log, named and rotated alike. So no
// user can rotate the service's own lines (start, stop, holds, answers, refusals) off the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/action_record.h"
#include "core/hourly_budget.h"

namespace corvantis {

// The level of a log line; the file shows it as one mark character ("-", "+", "!", "#").
enum class Level : std::int32_t {
  Info = 0,
  Success = 1,
  Warning = 2,  // warning or error
  Action = 3,   // an action taken on a program
};

// Whom a line concerns, besides administrators: one Windows session (its number), the machine as a
// whole (kLogMachineWide), or nobody else (kLogAdminsOnly: it may name another user's programs).
inline constexpr std::uint32_t kLogMachineWide = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLogAdminsOnly = 0xFFFFFFFEu;

// One line of the ring.
struct LogLine {
  std::wstring time;  // local "hh:mm:ss.mmm"
  Level level = Level::Info;
  std::wstring text;
  std::uint32_t session = kLogAdminsOnly;  // whom it concerns; not sent to windows
};

// Tags the lines the calling thread writes while it lives (the previous tag comes back after).
// A thread without one writes lines for administrators only.
class ScopedLogSession {
 public:
  explicit ScopedLogSession(std::uint32_t session);
  ~ScopedLogSession();
  ScopedLogSession(const ScopedLogSession&) = delete;
  ScopedLogSession& operator=(const ScopedLogSession&) = delete;
  static std::uint32_t current();

 private:
  std::uint32_t previous_;
};

// Names the user who caused the lines the calling thread writes while it lives (the previous cause
// comes back after): a text such as userLogCause gives. An empty cause makes them the service's own.
class ScopedLogCause {
 public:
  explicit ScopedLogCause(std::wstring cause);
  ~ScopedLogCause();
  ScopedLogCause(const ScopedLogCause&) = delete;
  ScopedLogCause& operator=(const ScopedLogCause&) = delete;
  // The innermost scope's cause; valid while that scope lives.
  static const std::wstring& current();

 private:
  std::wstring cause_;
  const std::wstring* previous_;  // the enclosing scope's cause; null for none
};

// The cause of lines about a user's own places or requests: "user <SID>"; empty for an empty SID.
std::wstring userLogCause(const std::wstring& sid);

class Log {
 public:
  static constexpr std::size_t kRingLines = 5000;
  static constexpr std::uint64_t kDefaultMaxSize = 10485760;
  // What one cause may write an hour, in UTF-16 units of text (1 MiB).
  static constexpr std::uint64_t kCauseUnitsPerHour = 524288;
  // The folder beside the log files that holds the files of the lines users cause.
  static constexpr const wchar_t* kUsersFolder = L"users";

  // The one instance of the process, created on first use.
  static Log& instance();

  // A separate log; the program uses instance() only (tests build their own).
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // False when the line was left out: its cause has written its hour's amount. The first line
  // left out in a cause's hour is replaced by a line of the service's saying so, and the count of
  // those left out is reported when that hour ends.
  bool write(Level level, const std::wstring& text);
  // Records an action that changed or removed what the service holds, done at the request of
  // `user` (a cause text, such as requestLogCause gives even for administrators): the line goes to
  // the service's own file whatever the user's hour has left, so the record survives a user's
  // flood. Repeats of the kind by the user within a minute are counted instead and told in one
  // line when that minute is over, with the `names` of what each was done to (ActionRecord). False
  // when it was counted.
  bool record(const std::wstring& user, const std::wstring& kind, const std::wstring& text,
              const std::vector<std::wstring>& names = {});
  // Chooses a new file named by the local time in the folder (created when missing) and prunes old
  // log files there and in its users folder. The file itself appears with the first line.
  void open(const std::wstring& folder);
  // Makes the text the current file path (empty: ring only); the file's size is learned anew. The
  // lines users cause go to the file of the same name in the users folder beside it.
  void setPath(const std::wstring& path);
  std::wstring path() const;
  std::wstring usersPath() const;
  // Reports the causes whose hour is over and that had lines left out, and the repeated records of
  // the minutes that are over (write and record do it as well).
  void settleBudgets();
  // The clock of the causes' hours and the records' minutes, in milliseconds (GetTickCount64 unless a test sets one).
  void setClock(std::function<std::uint64_t()> clock);
  // Replaces both forwarding hooks at once; two empty functions remove them.
  void setRemote(std::function<void(Level, const std::wstring&)> writer, std::function<void()> clearer);
  // Empties the ring (or asks the service to); the file is not touched.
  void clear();
  std::vector<LogLine> snapshot() const;
  // Lines numbered at least max(after, firstSeq), oldest first and at most `maxLines` of them;
  // reports the ring's numbers.
  std::vector<LogLine> linesSince(std::uint64_t after, std::uint64_t& firstSeqOut, std::uint64_t& nextSeqOut,
                                  std::size_t maxLines = SIZE_MAX) const;
  // Window side: merges lines fetched from the service, or replaces the ring with them.
  void appendRemote(std::uint64_t firstSeqIn, std::uint64_t nextSeqIn, std::vector<LogLine> fetched,
                    bool replace);

  // Rotation size in bytes; 0 turns rotation off.
  std::atomic<std::uint64_t> maxSize{kDefaultMaxSize};
  // Grows by one on every change of the ring; read without the lock.
  std::atomic<std::uint64_t> changes{0};

 private:
  // One log file and the size known of it.
  struct File {
    std::wstring path;
    std::int64_t size = -1;  // -1 unknown
  };
  // Hands the line to the hook when the lines are forwarded (a window's log); false when not.
  bool forwarded(Level level, const std::wstring& text);
  void appendLocked(File& file, std::wstring time, Level level, const std::wstring& text);
  void settleBudgetsLocked(std::uint64_t now);
  std::uint64_t nowLocked() const;
  void trimRingLocked();

  // One lock for everything below (not for maxSize and changes). Hooks are copied under it and
  // called outside it, since a hook sends a pipe request.
  mutable std::mutex mutex_;
  std::function<void(Level, const std::wstring&)> remoteWrite_;
  std::function<void()> remoteClear_;
  File own_;    // the service's own lines
  File users_;  // the lines users cause
  std::deque<LogLine> lines_;
  std::uint64_t firstSeq_ = 1;
  std::uint64_t nextSeq_ = 1;
  HourlyBudget causes_{kCauseUnitsPerHour};
  ActionRecord actions_;
  std::function<std::uint64_t()> clock_;
};

// Deletes old log files in the folder: of the files named by fourteen digits and ".log" or
// ".1.log", the 20 newest stay when not older than 30 days (before `now`, a UTC FILETIME count).
void pruneLogFolder(const std::wstring& folder, std::uint64_t now);

void logInfo(const std::wstring& text);     // Level::Info
void logGood(const std::wstring& text);     // Level::Success
void logError(const std::wstring& text);    // Level::Warning
void logAtLevel3(const std::wstring& text); // Level::Action

}  // namespace corvantis
