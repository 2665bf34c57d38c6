#include "engine/frozen_journal.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/seam.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

constexpr std::string_view kReleased = "released";
// Enough threads to keep the system busy with resumes; more only add threads to start.
constexpr std::size_t kReleaseThreads = 8;

Seam<bool(std::uint32_t, std::uint64_t)>& resumeSeam() {
  static Seam<bool(std::uint32_t, std::uint64_t)> seam;
  return seam;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at `at` into `value`; false when there are none or they overflow `limit`.
bool readNumber(std::string_view line, std::size_t& at, std::uint64_t limit, std::uint64_t& value) {
  if (at >= line.size() || !isDigit(line[at])) return false;
  value = 0;
  while (at < line.size() && isDigit(line[at])) {
    std::uint64_t digit = static_cast<std::uint64_t>(line[at] - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return true;
}

void skipBlanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && isBlank(line[at])) ++at;
}

}  // namespace

JournalLine parseJournalLine(std::string_view line, JournalEntry& entry) {
  std::size_t at = 0;
  std::uint64_t pid = 0;
  std::uint64_t createTime = 0;
  if (!readNumber(line, at, 0xFFFFFFFFull, pid)) return JournalLine::invalid;
  if (at >= line.size() || !isBlank(line[at])) return JournalLine::invalid;
  skipBlanks(line, at);
  if (!readNumber(line, at, ~0ull, createTime)) return JournalLine::invalid;
  skipBlanks(line, at);
  if (pid <= 4) return JournalLine::invalid;  // the idle and system processes are never resumed
  entry = JournalEntry{static_cast<std::uint32_t>(pid), createTime};
  if (at == line.size()) return JournalLine::hold;
  std::string_view rest = line.substr(at);
  if (rest.substr(0, kReleased.size()) != kReleased) return JournalLine::invalid;
  rest.remove_prefix(kReleased.size());
  return std::all_of(rest.begin(), rest.end(), isBlank) ? JournalLine::release : JournalLine::invalid;
}

namespace {

std::string entryLine(std::uint32_t pid, std::uint64_t createTime, bool released) {
  std::string line = std::to_string(pid);
  line += '\t';
  line += std::to_string(createTime);
  if (released) {
    line += '\t';
    line += kReleased;
  }
  line += "\r\n";
  return line;
}

// The first `limit` bytes of an existing file; `error` 0 also for a missing file. `more` tells
// whether the file goes on after them.
std::string readPrefix(const std::wstring& path, std::size_t limit, DWORD& error, bool& more) {
  error = 0;
  more = false;
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD openError = GetLastError();
    if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) error = openError;
    return std::string();
  }
  // One byte beyond the limit says whether the file goes on.
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    DWORD read = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 65536));
    if (!ReadFile(file.get(), bytes.data() + got, want, &read, nullptr)) {
      error = GetLastError();
      return std::string();
    }
    if (read == 0) break;
    got += read;
  }
  more = got > limit;
  bytes.resize(std::min(got, limit));
  return bytes;
}

// Whether the file's last byte is not a line feed: its last line was cut short. False for a
// missing, empty or unreadable file (an append then has nothing to close).
bool endsInsideALine(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart == 0) return false;
  LARGE_INTEGER last{};
  last.QuadPart = size.QuadPart - 1;
  char byte = 0;
  DWORD read = 0;
  if (!SetFilePointerEx(file.get(), last, nullptr, FILE_BEGIN) || !ReadFile(file.get(), &byte, 1, &read, nullptr) ||
      read != 1) {
    return false;
  }
  return byte != '\n';
}

// The cut line as the log shows it: printable ASCII, anything else as "?", tabs as one blank.
std::wstring tornLineText(std::string_view torn) {
  constexpr std::size_t kShown = 80;
  std::wstring text;
  for (char c : torn.substr(0, kShown)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    text += c == '\t' ? L' ' : (byte >= 0x20 && byte < 0x7F ? static_cast<wchar_t>(byte) : L'?');
  }
  if (torn.size() > kShown) text += L"...";
  return text;
}

std::wstring temporaryJournalPath(const std::wstring& path) { return path + L".tmp"; }

}  // namespace

std::wstring freezeJournalPath(const std::wstring& folder) {
  if (folder.empty()) return kFreezeJournalName;
  wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + kFreezeJournalName;
}

std::string journalHoldLine(std::uint32_t pid, std::uint64_t createTime) { return entryLine(pid, createTime, false); }

std::string journalReleaseLine(std::uint32_t pid, std::uint64_t createTime) {
  return entryLine(pid, createTime, true);
}

std::string renderFreezeJournal(std::vector<JournalEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const JournalEntry& a, const JournalEntry& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
  });
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::string text;
  for (const JournalEntry& entry : entries) text += journalHoldLine(entry.pid, entry.createTime);
  return text;
}

std::vector<JournalEntry> parseFreezeJournal(std::string_view text, std::string* torn) {
  const std::size_t end = text.rfind('\n');
  const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
  if (torn != nullptr) torn->assign(text.substr(whole));
  std::vector<JournalEntry> entries;
  forEachTextLine(text.substr(0, whole), [&](std::string_view line, int) {
    JournalEntry entry;
    JournalLine kind = parseJournalLine(line, entry);
    auto listed = std::find(entries.begin(), entries.end(), entry);
    if (kind == JournalLine::hold && listed == entries.end()) entries.push_back(entry);
    if (kind == JournalLine::release && listed != entries.end()) entries.erase(listed);
  });
  return entries;
}

std::vector<JournalEntry> readFreezeJournal(const std::wstring& path, DWORD* readError) {
  DWORD error = 0;
  bool more = false;
  std::string bytes = readPrefix(path, kFreezeJournalReadLimit, error, more);
  if (readError != nullptr) *readError = error;
  std::string torn;
  std::vector<JournalEntry> entries = parseFreezeJournal(bytes, &torn);
  // A line the read limit cuts is whole in the file: only the file's own last line is torn.
  if (!torn.empty() && !more) {
    Log::instance().write(Level::Warning,
                          L"The last line of the freeze journal was cut short (the program ended while it was "
                          L"written) and names no process for sure: \"" + tornLineText(torn) +
                              L"\". It was not resumed; every whole line was read: " + path);
  }
  return entries;
}

bool writeJournalFile(const std::wstring& path, const std::string& text) {
  if (!text.empty()) {
    DWORD error = writeFileReplacing(path, text, 0);
    if (error == 0) return true;
    SetLastError(error);
    return false;
  }
  DeleteFileW(temporaryJournalPath(path).c_str());
  if (DeleteFileW(path.c_str())) return true;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  SetLastError(error);
  return false;
}

FrozenJournal::FrozenJournal(const std::wstring& folder) : path_(freezeJournalPath(folder)) {}

void FrozenJournal::appendHold(std::uint32_t pid, std::uint64_t createTime) {
  append(journalHoldLine(pid, createTime));
}

void FrozenJournal::appendRelease(std::uint32_t pid, std::uint64_t createTime) {
  append(journalReleaseLine(pid, createTime));
}

void FrozenJournal::append(const std::string& line) {
  try {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      dirty_.store(true);
      if (!lock.try_lock()) return;  // still busy: the rewrite that holds it writes the whole file
    }
    writeLocked(line);
  } catch (...) {
    dirty_.store(true);
  }
}

void FrozenJournal::appendTaken(const std::function<std::string()>& take, bool wait) {
  try {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      dirty_.store(true);  // the rewrite holding it repeats its pass
      return;
    }
    const std::string text = take();
    if (!text.empty()) writeLocked(text);
  } catch (...) {
    dirty_.store(true);
  }
}

void FrozenJournal::writeLocked(const std::string& text) {
  const bool wasValid = textValid_;
  textValid_ = false;
  std::string closing;
  if (!file_) {
    // A line cut short by an earlier end gets its end first: the new lines must not join it.
    if (endsInsideALine(path_)) closing = kTornLineEnd;
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
      dirty_.store(true);  // the next rewrite writes the whole file
      return;
    }
  }
  const std::string& bytes = closing.empty() ? text : closing.append(text);
  DWORD written = 0;
  const bool whole = WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size();
  if (!whole || !keepOpen_) file_.reset();  // a failed write opens the file again next time
  if (!whole) dirty_.store(true);
  if (whole && wasValid && closing.empty()) {
    text_ += text;
    textValid_ = true;
  }
}

void FrozenJournal::keepOpen(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepOpen_ = on;
  if (!on) file_.reset();
}

void FrozenJournal::rewrite(const Collect& collect) {
  do {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_.store(false);
    rewriteRequested_.store(false);
    std::string text;
    try {
      text = renderFreezeJournal(collect());
    } catch (...) {
      rewriteRequested_.store(true);  // the next tick tries again
      return;
    }
    if (textValid_ && text == text_) continue;
    file_.reset();  // the replaced file must not stay open for appends
    bool written = writeJournalFile(path_, text);
    DWORD error = GetLastError();
    textValid_ = written;
    if (written) {
      text_ = std::move(text);
    } else if (!errorReported_) {
      Log::instance().write(Level::Warning, L"The freeze journal could not be written, Windows error " +
                                                std::to_wstring(error) + L": " + path_);
    }
    errorReported_ = !textValid_;
  } while (dirty_.exchange(false));
}

void FrozenJournal::requestWrite(const Collect& collect) {
  if (dirty_.load()) {
    rewrite(collect);
  } else {
    rewriteRequested_.store(true);
  }
}

std::vector<JournalEntry> FrozenJournal::readForRestore() {
  std::lock_guard<std::mutex> lock(mutex_);
  textValid_ = false;
  file_.reset();
  return readFreezeJournal(path_);
}

JournalResume resumeJournalEntry(const JournalEntry& entry) {
  if (entry.createTime == 0) return JournalResume::notIdentified;
  bool resumed = false;
  if (auto replacement = resumeSeam().current()) {
    resumed = (*replacement)(entry.pid, entry.createTime);
  } else {
    resumed = resumeProcess(entry.pid, entry.createTime);
  }
  if (resumed) return JournalResume::resumed;
  return processEnded(entry.pid, entry.createTime) ? JournalResume::gone : JournalResume::stillSuspended;
}

void releaseInParallel(std::size_t count, const std::function<void(std::size_t)>& release) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
      try {
        release(index);
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t threads = std::min(count, kReleaseThreads);
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // the threads there are do the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

std::vector<JournalResume> resumeJournalEntries(const std::vector<JournalEntry>& entries) {
  // A resume that threw did nothing for sure: the entry stays listed.
  std::vector<JournalResume> outcomes(entries.size(), JournalResume::stillSuspended);
  releaseInParallel(entries.size(), [&](std::size_t i) { outcomes[i] = resumeJournalEntry(entries[i]); });
  return outcomes;
}

std::uint32_t releaseFromJournal(const std::wstring& folder) {
  const std::wstring path = freezeJournalPath(folder);
  DWORD readError = 0;
  std::vector<JournalEntry> entries = readFreezeJournal(path, &readError);
  if (readError != 0) {
    logError(L"The freeze journal could not be read, Windows error " + std::to_wstring(readError) + L": " + path +
             L". Nothing was released.");
    return 0;
  }

  std::uint32_t resumed = 0;
  std::uint32_t unidentified = 0;
  std::vector<JournalEntry> kept;
  const std::vector<JournalResume> outcomes = resumeJournalEntries(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    switch (outcomes[i]) {
      case JournalResume::resumed:
        ++resumed;
        break;
      case JournalResume::stillSuspended:
        kept.push_back(entries[i]);
        break;
      case JournalResume::notIdentified:
        ++unidentified;
        break;
      case JournalResume::gone:
        break;
    }
  }

  if (unidentified > 0) {
    logError(std::to_wstring(unidentified) +
             L" process(es) in the freeze journal had no creation time and were not resumed: their process id "
             L"may belong to another program by now.");
  }
  if (kept.empty()) {
    DeleteFileW(path.c_str());
    DeleteFileW(temporaryJournalPath(path).c_str());
  } else {
    // Forgetting them would leave them suspended for good.
    if (!writeJournalFile(path, renderFreezeJournal(kept))) {
      DWORD error = GetLastError();
      logError(L"The freeze journal could not be written, Windows error " + std::to_wstring(error) + L": " + path);
    }
    DeleteFileW(temporaryJournalPath(path).c_str());
    logError(std::to_wstring(kept.size()) +
             L" process(es) left suspended could not be resumed and stay in the freeze journal. "
             L"Run Corvantis.exe --release as administrator.");
  }
  return resumed;
}

std::uint32_t releaseAtServiceStart(const std::wstring& folder) {
  std::vector<JournalEntry> entries = readFreezeJournal(freezeJournalPath(folder));
  std::erase_if(entries, [](const JournalEntry& entry) { return entry.createTime == 0; });
  const std::vector<JournalResume> outcomes = resumeJournalEntries(entries);
  return static_cast<std::uint32_t>(std::count(outcomes.begin(), outcomes.end(), JournalResume::resumed));
}

namespace test_seams {

std::function<bool(std::uint32_t, std::uint64_t)> replaceJournalResume(
    std::function<bool(std::uint32_t, std::uint64_t)> resume) {
  return resumeSeam().replace(std::move(resume));
}

}  // namespace test_seams

}  // namespace corvantis
