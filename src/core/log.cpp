/*
 * Takes log lines from many threads and keeps them in a numbered ring in memory and in two files,
 * one for the program's own lines and one for lines that users cause. A line goes first to a
 * remote writer, if one is set, and then nothing is stored here. Otherwise the thread's current
 * cause decides: without one the line is written at once, with one it is charged to that cause's
 * hourly budget and may be left out. One mutex guards files, ring and budgets; methods whose names
 * end in Locked expect the caller to hold it.
 */
#include "core/log.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Counted per folder, and a rotated ".1.log" counts as a file of its own.
constexpr std::size_t kKeptLogFiles = 20;
constexpr std::uint64_t kKeptLogAge = 25920000000000ull;  // 30 days in 100-ns units

const char* markOf(Level level) {
  switch (level) {
    case Level::Success: return "+";
    case Level::Warning: return "!";
    case Level::Action: return "#";
    default: return "-";
  }
}

// An empty folder gives the bare name; adding a backslash there would point at the root of the
// drive.
std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  wchar_t last = folder.back();
  return (last == L'\\' || last == L'/') ? folder + name : folder + L"\\" + name;
}

// A log file of ours: fourteen ASCII digits and exactly ".log" or ".1.log".
bool isOwnLogName(const std::wstring& name) {
  // 14 digits plus ".log" make 18 characters, plus ".1.log" 20.
  if (name.size() != 18 && name.size() != 20) return false;
  for (std::size_t i = 0; i < 14; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return name.compare(14, std::wstring::npos, name.size() == 18 ? L".log" : L".1.log") == 0;
}

// "a.log" becomes "a.1.log". The name is the same each time, so a log keeps one rotated file,
// which the next rotation replaces.
std::wstring rotatedPath(const std::wstring& path) {
  const std::wstring extension = L".log";
  if (path.size() >= extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
    return path.substr(0, path.size() - extension.size()) + L".1.log";
  }
  return path + L".1.log";
}

std::uint64_t fileTimeValue(const FILETIME& t) {
  // Widened before the shift, as a 32-bit value cannot be shifted by 32.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Plain values only: this toolchain frees a thread's thread_local storage before it runs the
// thread-exit destructors of the objects kept there, and a destructor that then finds the memory
// taken by another thread ends the process. The cause itself lives in its scope.
thread_local std::uint32_t threadLogSession = kLogAdminsOnly;
// Points into the innermost ScopedLogCause alive on this thread; null outside any.
thread_local const std::wstring* threadLogCause = nullptr;

// What a line adds to the file besides its text: the stamp, two blanks, the mark, CR LF.
constexpr std::uint64_t kFileLineExtra = 19;

// The file of the lines users cause that goes with the log file at `path`.
std::wstring usersPathOf(const std::wstring& path) {
  // No log file means no users file either; joining would otherwise give a relative path.
  if (path.empty()) return path;
  return joinPath(joinPath(folderOf(path), Log::kUsersFolder), fileNameOf(path));
}

}  // namespace

// The previous value is put back at the end, so scopes nest; they must end in reverse order, on
// the thread that made them.
ScopedLogSession::ScopedLogSession(std::uint32_t session) : previous_(threadLogSession) {
  threadLogSession = session;
}
ScopedLogSession::~ScopedLogSession() { threadLogSession = previous_; }
std::uint32_t ScopedLogSession::current() { return threadLogSession; }

ScopedLogCause::ScopedLogCause(std::wstring cause) : cause_(std::move(cause)), previous_(threadLogCause) {
  // The thread keeps the address of this object's own member, so the object must stay where it is
  // until its destructor runs.
  threadLogCause = &cause_;
}
ScopedLogCause::~ScopedLogCause() { threadLogCause = previous_; }
const std::wstring& ScopedLogCause::current() {
  // Never destroyed: threads may still write while static objects are torn down at exit.
  static const std::wstring* const none = new std::wstring;
  return threadLogCause != nullptr ? *threadLogCause : *none;
}

// An empty sid gives an empty cause, which write treats as the program's own line, outside any
// budget.
std::wstring userLogCause(const std::wstring& sid) { return sid.empty() ? std::wstring() : L"user " + sid; }

Log& Log::instance() {
  // Never destroyed: threads may still write while static objects are torn down at exit.
  static Log* const log = new Log;
  return *log;
}

bool Log::forwarded(Level level, const std::wstring& text) {
  std::function<void(Level, const std::wstring&)> forward;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called after it is released, so a slow writer does not hold up
    // other threads and one that logs itself does not deadlock.
    forward = remoteWrite_;
  }
  if (!forward) return false;
  forward(level, text);
  return true;
}

// False means the line was left out over its cause's budget. True does not promise that it reached
// the file, as file errors are not reported.
bool Log::write(Level level, const std::wstring& text) {
  if (forwarded(level, text)) return true;
  // Taken before the lock, so the line shows when it was asked for, not when its turn came.
  std::wstring time = nowTimeOfDayText();
  const std::wstring& cause = ScopedLogCause::current();

  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t now = nowLocked();
  // Must come before spend, which restarts an hour that is over and would lose its count of
  // refusals unreported.
  settleBudgetsLocked(now);
  if (cause.empty()) {
    appendLocked(own_, std::move(time), level, text);
    return true;
  }
  // The charge is in characters of the text, not UTF-8 bytes: a text of 81 characters costs 100.
  switch (causes_.spend(cause, text.size() + kFileLineExtra, now)) {
    case HourlyBudget::Outcome::spent:
      appendLocked(users_, std::move(time), level, text);
      return true;
    case HourlyBudget::Outcome::firstRefusal:
      // Goes to the program's own file and is not charged. Later refusals in the same hour write
      // nothing, so a flood adds a single line.
      appendLocked(own_, std::move(time), Level::Warning,
                   L"Log: " + escapeControls(cause) + L" has caused " + formatCount(causes_.perHour()) +
                       L" characters of lines within an hour: the next ones are left out until that hour is over, "
                       L"and then counted here.");
      return false;
    case HourlyBudget::Outcome::refused:
      break;
  }
  return false;
}

bool Log::record(const std::wstring& user, const std::wstring& kind, const std::wstring& text,
                 const std::vector<std::wstring>& names) {
  if (forwarded(Level::Info, text)) return true;
  std::wstring time = nowTimeOfDayText();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t now = nowLocked();
  settleBudgetsLocked(now);
  // When note answers false, the text reaches neither the file nor the ring.
  if (!actions_.note(user, kind, now, names)) return false;
  appendLocked(own_, std::move(time), Level::Info, text);
  return true;
}

// Write and record settle on their own; this call reports ended hours when no further line comes.
void Log::settleBudgets() {
  std::lock_guard<std::mutex> lock(mutex_);
  settleBudgetsLocked(nowLocked());
}

// Milliseconds that do not jump when the system time is set, in the unit HourlyBudget counts its
// hour in.
std::uint64_t Log::nowLocked() const { return clock_ ? clock_() : GetTickCount64(); }

void Log::settleBudgetsLocked(std::uint64_t now) {
  for (const HourlyBudget::Closed& closed : causes_.closeEnded(now)) {
    const bool one = closed.refusals == 1;
    // Appended directly: write would lock the mutex a second time and settle again.
    appendLocked(own_, nowTimeOfDayText(), Level::Warning,
                 L"Log: " + formatCount(closed.refusals) + (one ? L" line" : L" lines") + L" caused by " +
                     escapeControls(closed.writer) + (one ? L" was" : L" were") +
                     L" left out in its last hour, over its " + formatCount(causes_.perHour()) +
                     L" characters an hour.");
  }
  for (const ActionRecord::Folded& folded : actions_.closeEnded(now)) {
    appendLocked(own_, nowTimeOfDayText(), Level::Info, ActionRecord::foldedText(folded));
  }
}

void Log::appendLocked(File& file, std::wstring time, Level level, const std::wstring& text) {
  if (!file.path.empty()) {
    std::string line = toUtf8(timestampText());
    line += ' ';
    line += markOf(level);
    line += ' ';
    line += toUtf8(text);
    line += "\r\n";

    // A limit of 0 turns rotation off. With limit 1000 and size 950, a line of 60 bytes moves the
    // file away first. A file that is empty or of unknown size (-1) is not moved, and if the move
    // fails the line goes into the old file and the next one tries again.
    const std::uint64_t limit = maxSize.load();
    if (limit != 0 && file.size > 0 && static_cast<std::uint64_t>(file.size) + line.size() > limit) {
      if (MoveFileExW(file.path.c_str(), rotatedPath(file.path).c_str(), MOVEFILE_REPLACE_EXISTING)) file.size = 0;
    }

    // Opened anew for each line and shared for deletion too, so others can read, rename or delete
    // the file between and during writes.
    const auto openFile = [&file] {
      return Handle(CreateFileW(file.path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    Handle handle = openFile();
    // The users folder is made with the first line a user causes.
    if (!handle && GetLastError() == ERROR_PATH_NOT_FOUND && &file == &users_ && createFolders(folderOf(file.path))) {
      handle = openFile();
    }
    if (handle) {
      // Asked of the system once; after that the size is kept by adding what was written.
      if (file.size == -1) {
        LARGE_INTEGER known{};
        file.size = GetFileSizeEx(handle.get(), &known) ? known.QuadPart : 0;
      }
      DWORD written = 0;
      WriteFile(handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      file.size += written;
    }
  }

  // The ring gets the line even when the file could not be opened or written.
  lines_.push_back(LogLine{std::move(time), level, text, threadLogSession});
  ++nextSeq_;
  trimRingLocked();
  ++changes;
}

// firstSeq_ is the number of the front line, so it rises with each line dropped and the others
// keep their numbers.
void Log::trimRingLocked() {
  while (lines_.size() > kRingLines) {
    lines_.pop_front();
    ++firstSeq_;
  }
}

void Log::open(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A folder that cannot be made leaves the lines in the ring; nothing is reported.
  createFolders(folder);
  own_ = File{joinPath(folder, timestampText() + L".log")};
  users_ = File{usersPathOf(own_.path)};
  const std::uint64_t now = nowFileTime();
  // open itself creates no log file, so up to 20 earlier files stay in each folder besides the new
  // one.
  pruneLogFolder(folder, now);
  pruneLogFolder(folderOf(users_.path), now);
}

void Log::setPath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starting from a new File also drops the size known for the old path. An empty path leaves only
  // the ring.
  own_ = File{path};
  users_ = File{usersPathOf(path)};
}

std::wstring Log::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return own_.path;
}

std::wstring Log::usersPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.path;
}

// The clock is called with the mutex held, so it must not use the log itself. An empty function
// brings back GetTickCount64.
void Log::setClock(std::function<std::uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void Log::setRemote(std::function<void(Level, const std::wstring&)> writer, std::function<void()> clearer) {
  std::lock_guard<std::mutex> lock(mutex_);
  remoteWrite_ = std::move(writer);
  remoteClear_ = std::move(clearer);
}

void Log::clear() {
  std::function<void()> forward;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forward = remoteClear_;
  }
  // With a remote clearer set, the ring here stays as it is.
  if (forward) {
    forward();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  // Numbering goes on instead of restarting, so a reader holding an older position does not
  // mistake new lines for ones it has seen.
  firstSeq_ = nextSeq_;
  ++changes;
}

std::vector<LogLine> Log::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<LogLine>(lines_.begin(), lines_.end());
}

std::vector<LogLine> Log::linesSince(std::uint64_t after, std::uint64_t& firstSeqOut, std::uint64_t& nextSeqOut,
                                     std::size_t maxLines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  firstSeqOut = firstSeq_;
  nextSeqOut = nextSeq_;
  std::vector<LogLine> out;
  const std::uint64_t from = std::max(after, firstSeq_);
  if (from >= nextSeq_) return out;
  // After appendRemote the numbers come from the service and need not match the ring's length.
  const std::uint64_t skip = from - firstSeq_;
  if (skip >= lines_.size()) return out;
  // nextSeqOut still names the end of the ring when maxLines cuts the result short, so a caller
  // must go on from the lines it got.
  const std::size_t count = std::min<std::size_t>(lines_.size() - static_cast<std::size_t>(skip), maxLines);
  const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(skip);
  out.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
  return out;
}

void Log::appendRemote(std::uint64_t firstSeqIn, std::uint64_t nextSeqIn, std::vector<LogLine> fetched,
                       bool replace) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (replace) {
    lines_.assign(std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
    // Counted back from the end: 30 lines with nextSeqIn 130 start at 100.
    firstSeq_ = nextSeqIn - lines_.size();
    trimRingLocked();
  } else {
    for (LogLine& line : fetched) lines_.push_back(std::move(line));
    trimRingLocked();
    // Drops what the sender no longer holds, so both rings begin at the same number.
    while (firstSeq_ < firstSeqIn && !lines_.empty()) {
      lines_.pop_front();
      ++firstSeq_;
    }
  }
  nextSeq_ = nextSeqIn;
  ++changes;
}

// now is a file time, as it is compared with the files' last write times.
void pruneLogFolder(const std::wstring& folder, std::uint64_t now) {
  struct Entry {
    std::wstring name;
    std::uint64_t lastWrite;
  };
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found;
  FindHandle find(FindFirstFileW(joinPath(folder, L"*.log").c_str(), &found));
  if (!find) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::wstring name = found.cFileName;
    if (isOwnLogName(name)) entries.push_back(Entry{std::move(name), fileTimeValue(found.ftLastWriteTime)});
  } while (FindNextFileW(find.get(), &found));

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Newest first; for equal times the name decides, where the later digits come first.
    if (a.lastWrite != b.lastWrite) return a.lastWrite > b.lastWrite;
    return a.name > b.name;
  });
  // Keeps a small now from wrapping below zero.
  const std::uint64_t oldest = now > kKeptLogAge ? now - kKeptLogAge : 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A file must pass both tests to stay: of 25 recent files the 5 oldest go, and a file 40 days
    // old goes even if it is one of three.
    if (i < kKeptLogFiles && entries[i].lastWrite >= oldest) continue;
    DeleteFileW(joinPath(folder, entries[i].name).c_str());
  }
}

void logInfo(const std::wstring& text) { Log::instance().write(Level::Info, text); }
void logGood(const std::wstring& text) { Log::instance().write(Level::Success, text); }
// Uses the Warning level, so its lines carry the "!" mark.
void logError(const std::wstring& text) { Log::instance().write(Level::Warning, text); }
void logAtLevel3(const std::wstring& text) { Log::instance().write(Level::Action, text); }

}  // namespace corvantis
