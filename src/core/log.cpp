#include "core/log.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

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

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  wchar_t last = folder.back();
  return (last == L'\\' || last == L'/') ? folder + name : folder + L"\\" + name;
}

// A log file of ours: fourteen ASCII digits and exactly ".log" or ".1.log".
bool isOwnLogName(const std::wstring& name) {
  if (name.size() != 18 && name.size() != 20) return false;
  for (std::size_t i = 0; i < 14; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return name.compare(14, std::wstring::npos, name.size() == 18 ? L".log" : L".1.log") == 0;
}

std::wstring rotatedPath(const std::wstring& path) {
  const std::wstring extension = L".log";
  if (path.size() >= extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
    return path.substr(0, path.size() - extension.size()) + L".1.log";
  }
  return path + L".1.log";
}

std::uint64_t fileTimeValue(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

thread_local std::uint32_t threadLogSession = kLogAdminsOnly;

}  // namespace

ScopedLogSession::ScopedLogSession(std::uint32_t session) : previous_(threadLogSession) {
  threadLogSession = session;
}
ScopedLogSession::~ScopedLogSession() { threadLogSession = previous_; }
std::uint32_t ScopedLogSession::current() { return threadLogSession; }

Log& Log::instance() {
  // Never destroyed: threads may still write while static objects are torn down at exit.
  static Log* const log = new Log;
  return *log;
}

void Log::write(Level level, const std::wstring& text) {
  std::function<void(Level, const std::wstring&)> forward;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forward = remoteWrite_;
  }
  if (forward) {
    forward(level, text);
    return;
  }
  std::wstring time = nowTimeOfDayText();

  std::lock_guard<std::mutex> lock(mutex_);
  if (!path_.empty()) {
    std::string line = toUtf8(timestampText());
    line += ' ';
    line += markOf(level);
    line += ' ';
    line += toUtf8(text);
    line += "\r\n";

    const std::uint64_t limit = maxSize.load();
    if (limit != 0 && size_ > 0 && static_cast<std::uint64_t>(size_) + line.size() > limit) {
      if (MoveFileExW(path_.c_str(), rotatedPath(path_).c_str(), MOVEFILE_REPLACE_EXISTING)) size_ = 0;
    }

    Handle file(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      if (size_ == -1) {
        LARGE_INTEGER known{};
        size_ = GetFileSizeEx(file.get(), &known) ? known.QuadPart : 0;
      }
      DWORD written = 0;
      WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      size_ += written;
    }
  }

  lines_.push_back(LogLine{std::move(time), level, text, threadLogSession});
  ++nextSeq_;
  trimRingLocked();
  ++changes;
}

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
  path_ = joinPath(folder, timestampText() + L".log");
  size_ = -1;
  pruneLogFolder(folder, nowFileTime());
}

void Log::setPath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  size_ = -1;
}

std::wstring Log::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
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
  if (forward) {
    forward();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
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
    firstSeq_ = nextSeqIn - lines_.size();
    trimRingLocked();
  } else {
    for (LogLine& line : fetched) lines_.push_back(std::move(line));
    trimRingLocked();
    while (firstSeq_ < firstSeqIn && !lines_.empty()) {
      lines_.pop_front();
      ++firstSeq_;
    }
  }
  nextSeq_ = nextSeqIn;
  ++changes;
}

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
    if (a.lastWrite != b.lastWrite) return a.lastWrite > b.lastWrite;
    return a.name > b.name;
  });
  const std::uint64_t oldest = now > kKeptLogAge ? now - kKeptLogAge : 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < kKeptLogFiles && entries[i].lastWrite >= oldest) continue;
    DeleteFileW(joinPath(folder, entries[i].name).c_str());
  }
}

void logInfo(const std::wstring& text) { Log::instance().write(Level::Info, text); }
void logGood(const std::wstring& text) { Log::instance().write(Level::Success, text); }
void logError(const std::wstring& text) { Log::instance().write(Level::Warning, text); }
void logAtLevel3(const std::wstring& text) { Log::instance().write(Level::Action, text); }

}  // namespace corvantis
