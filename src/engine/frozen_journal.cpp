#include "engine/frozen_journal.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "config/atomic_file.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/seam.h"
#include "engine/control_gate.h"
#include "engine/process_control.h"

namespace corvantis {

namespace {

constexpr std::string_view kReleased = "released";
constexpr std::string_view kReleasing = "releasing";
constexpr std::string_view kFreezing = "freezing";
// A replacement someone's open handle refuses is tried this often, this far apart: a reader (a
// release, a backup, a virus scanner) has the file open for moments only.
constexpr int kReplaceRetries = 5;
constexpr DWORD kReplaceRetryMs = 50;
// The number of a line written outside the queue: no rewrite's snapshot covers it.
constexpr std::uint64_t kOutsideQueue = ~0ull;
// Enough threads to keep the system busy with resumes; more only add threads to start.
constexpr std::size_t kReleaseThreads = 8;

Seam<bool(std::uint32_t, std::uint64_t)>& resumeSeam() {
  static Seam<bool(std::uint32_t, std::uint64_t)> seam;
  return seam;
}

Seam<void(ReleaseStep)>& releaseStepSeam() {
  static Seam<void(ReleaseStep)> seam;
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

JournalLine parseJournalLine(std::string_view line, JournalEntry& entry, ThreadProbe* probe) {
  if (probe != nullptr) *probe = ThreadProbe();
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
  for (const auto& [word, kind] : {std::pair{kReleased, JournalLine::release},
                                   std::pair{kFreezing, JournalLine::intent},
                                   std::pair{kReleasing, JournalLine::releasing}}) {
    if (rest.substr(0, word.size()) != word) continue;
    rest.remove_prefix(word.size());
    // An intent may say what it read of a thread (an older one does not); a releasing line must.
    std::size_t after = 0;
    skipBlanks(rest, after);
    if (after == rest.size()) return kind == JournalLine::releasing ? JournalLine::invalid : kind;
    if (after == 0 || kind == JournalLine::release) return JournalLine::invalid;
    std::uint64_t thread = 0;
    std::uint64_t count = 0;
    if (!readNumber(rest, after, 0xFFFFFFFFull, thread) || thread == 0) return JournalLine::invalid;
    if (after >= rest.size() || !isBlank(rest[after])) return JournalLine::invalid;
    skipBlanks(rest, after);
    if (!readNumber(rest, after, 0xFFFFFFFFull, count)) return JournalLine::invalid;
    skipBlanks(rest, after);
    if (after != rest.size()) return JournalLine::invalid;
    if (probe != nullptr) *probe = ThreadProbe{static_cast<std::uint32_t>(thread), static_cast<std::uint32_t>(count)};
    return kind;
  }
  return JournalLine::invalid;
}

namespace {

std::string entryLine(std::uint32_t pid, std::uint64_t createTime, std::string_view mark,
                      const ThreadProbe& probe = {}) {
  std::string line = std::to_string(pid);
  line += '\t';
  line += std::to_string(createTime);
  if (!mark.empty()) {
    line += '\t';
    line += mark;
  }
  if (probe.known()) {
    line += '\t';
    line += std::to_string(probe.thread);
    line += '\t';
    line += std::to_string(probe.count);
  }
  line += "\r\n";
  return line;
}

// The pieces a reader of the journal reads at a time.
constexpr std::size_t kJournalReadPiece = 65536;
// A file no larger is not worth cutting in place: the engine's file stays under 1 kB while it can
// be replaced.
constexpr std::uint64_t kCutAbove = 16384;

// An existing file opened for reading, shared with every writer; `error` 0 also for a missing file.
Handle openForReading(const std::wstring& path, DWORD access, DWORD& error) {
  error = 0;
  Handle file(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD openError = GetLastError();
    if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) error = openError;
  }
  return file;
}

// Reads the open file from where it stands in pieces, handing each whole line (its line feed left
// out) to `line` with the offset just past its line feed; `line` returns false to stop. What follows
// the last line feed goes to `torn` (when given). A byte-order mark before the first line is left
// out, as forEachTextLine does. The Windows error of a read that failed, else 0.
DWORD readJournalLines(HANDLE file, const std::function<bool(std::string_view, std::uint64_t)>& line,
                       std::string* torn) {
  std::string piece(kJournalReadPiece, '\0');
  std::string carried;  // the beginning of a line that a piece cut
  std::uint64_t offset = 0;  // of the piece
  bool first = true;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr)) return GetLastError();
    if (read == 0) break;
    const std::string_view bytes(piece.data(), read);
    std::size_t at = 0;
    for (std::size_t feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n', at)) {
      std::string_view whole = bytes.substr(at, feed - at);
      if (!carried.empty()) whole = carried.append(whole);
      if (first && whole.substr(0, 3) == "\xEF\xBB\xBF") whole.remove_prefix(3);
      first = false;
      if (!line(whole, offset + feed + 1)) return 0;
      carried.clear();
      at = feed + 1;
    }
    carried.append(bytes.substr(at));
    offset += read;
  }
  if (torn != nullptr) *torn = std::move(carried);
  return 0;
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

// The length of the open file's shortest beginning of whole lines that leaves what the whole file
// leaves (JournalListingReader::sameState), and in `size` how many bytes the whole file had; false
// when it cannot be told: a read failed, or a NUL byte, where the last resort stops reading.
bool beginningThatSaysAll(HANDLE file, std::uint64_t& cut, std::uint64_t& size) {
  const LARGE_INTEGER start{};
  JournalListingReader whole;
  std::string torn;
  bool nul = false;
  size = 0;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
      readJournalLines(file, [&](std::string_view line, std::uint64_t end) {
        nul = nul || line.find('\0') != std::string_view::npos;
        whole.add(line);
        size = end;
        return !nul;
      }, &torn) != 0 || nul || torn.find('\0') != std::string::npos) {
    return false;
  }
  size += torn.size();
  JournalListingReader beginning;
  cut = 0;
  if (beginning.sameState(whole)) return true;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  bool found = false;
  const DWORD error = readJournalLines(file, [&](std::string_view line, std::uint64_t end) {
    beginning.add(line);
    cut = end;
    found = beginning.sameState(whole);
    return !found;
  }, nullptr);
  return error == 0 && found;
}

// Deletes the journal and a temporary file an older version left; 0 also when there was none.
DWORD deleteJournal(const std::wstring& path) {
  DeleteFileW(temporaryJournalPath(path).c_str());
  if (DeleteFileW(path.c_str())) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

}  // namespace

std::wstring freezeJournalPath(const std::wstring& folder) {
  if (folder.empty()) return kFreezeJournalName;
  wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + kFreezeJournalName;
}

std::string journalIntentLine(std::uint32_t pid, std::uint64_t createTime, const ThreadProbe& probe) {
  return entryLine(pid, createTime, kFreezing, probe);
}

std::string journalHoldLine(std::uint32_t pid, std::uint64_t createTime) { return entryLine(pid, createTime, {}); }

std::string journalReleasingLine(std::uint32_t pid, std::uint64_t createTime, const ThreadProbe& probe) {
  return probe.known() ? entryLine(pid, createTime, kReleasing, probe) : std::string();
}

std::string journalReleaseLine(std::uint32_t pid, std::uint64_t createTime) {
  return entryLine(pid, createTime, kReleased);
}

namespace {

bool byIdentity(const JournalEntry& a, const JournalEntry& b) {
  return a.pid != b.pid ? a.pid < b.pid : a.createTime < b.createTime;
}

bool probedByIdentity(const ProbedEntry& a, const ProbedEntry& b) { return byIdentity(a.entry, b.entry); }

}  // namespace

std::string renderFreezeJournal(std::vector<JournalEntry> entries, std::vector<ProbedEntry> intents,
                                std::vector<ProbedEntry> releasing) {
  std::sort(entries.begin(), entries.end(), byIdentity);
  std::sort(intents.begin(), intents.end(), probedByIdentity);
  std::sort(releasing.begin(), releasing.end(), probedByIdentity);
  std::string text;
  for (const JournalEntry& entry : entries) text += journalHoldLine(entry.pid, entry.createTime);
  // After every hold line: a hold of the same process listed afterwards is the one that confirms it,
  // and a releasing line speaks of the last hold before it.
  for (const ProbedEntry& intent : intents) {
    text += journalIntentLine(intent.entry.pid, intent.entry.createTime, intent.probe);
  }
  for (const ProbedEntry& release : releasing) {
    text += journalReleasingLine(release.entry.pid, release.entry.createTime, release.probe);
  }
  return text;
}

namespace {

auto ofEntry(const JournalEntry& entry) {
  return [&entry](const ProbedEntry& probed) { return probed.entry == entry; };
}

}  // namespace

void JournalListingReader::add(std::string_view line) {
  JournalEntry entry;
  ThreadProbe probe;
  switch (parseJournalLine(line, entry, &probe)) {
    case JournalLine::intent:
      pending_.push_back({entry, probe});
      break;
    case JournalLine::hold: {
      held_.push_back(entry);
      auto confirmed = std::find_if(pending_.rbegin(), pending_.rend(), ofEntry(entry));
      if (confirmed != pending_.rend()) pending_.erase(std::next(confirmed).base());
      break;
    }
    case JournalLine::releasing:
      // Of a suspension listed: each line announces one resume, until a release line comes.
      if (std::find(held_.begin(), held_.end(), entry) != held_.end()) releasing_.push_back({entry, probe});
      break;
    case JournalLine::release: {
      auto listed = std::find(held_.rbegin(), held_.rend(), entry);
      if (listed != held_.rend()) held_.erase(std::next(listed).base());
      std::erase_if(releasing_, ofEntry(entry));
      break;
    }
    case JournalLine::invalid:
      break;
  }
}

JournalListing JournalListingReader::listing() const {
  JournalListing listing;
  listing.held = held_;
  listing.releasing = releasing_;
  // A process the file holds is resumed for its holds: its intent left over says nothing more.
  for (const ProbedEntry& intent : pending_) {
    if (std::find(listing.held.begin(), listing.held.end(), intent.entry) != listing.held.end()) continue;
    auto known = std::find_if(listing.unconfirmed.begin(), listing.unconfirmed.end(), ofEntry(intent.entry));
    if (known == listing.unconfirmed.end()) {
      listing.unconfirmed.push_back(intent);
    } else {
      known->probe = intent.probe;  // the last intent is the freeze that may have been made
    }
  }
  return listing;
}

bool JournalListingReader::sameState(const JournalListingReader& other) const {
  // A hold and a release take back the last one of their process: only how many of each are
  // there counts, and what the lines under way read of their threads.
  return held_.size() == other.held_.size() && pending_.size() == other.pending_.size() &&
         releasing_.size() == other.releasing_.size() &&
         std::is_permutation(held_.begin(), held_.end(), other.held_.begin()) &&
         std::is_permutation(pending_.begin(), pending_.end(), other.pending_.begin()) &&
         std::is_permutation(releasing_.begin(), releasing_.end(), other.releasing_.begin());
}

JournalListing parseJournalListing(std::string_view text, std::string* torn) {
  const std::size_t end = text.rfind('\n');
  const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
  if (torn != nullptr) torn->assign(text.substr(whole));
  JournalListingReader reader;
  forEachTextLine(text.substr(0, whole), [&reader](std::string_view line, int) { reader.add(line); });
  return reader.listing();
}

std::uint32_t resumesMade(const ProbedEntry& release, std::uint32_t lines) noexcept {
  if (lines == 0) return 0;
  // The thread ended (the process ran) or the process itself did: nothing is left to take back.
  if (!processRunning(release.entry.pid, release.entry.createTime)) return lines;
  const int count = probedThreadCount(release.entry.pid, release.probe);
  if (count < 0) return lines;
  const auto now = static_cast<std::uint32_t>(count);
  return now >= release.probe.count ? 0 : std::min(lines, release.probe.count - now);
}

void addReleasingLine(const ThreadProbe& line, ThreadProbe& probe, std::uint32_t& lines) noexcept {
  // A thread's count only falls as the resumes are made: the highest read is the one before the
  // first of them. Another thread (the first one ended meanwhile) reads afresh.
  if (lines == 0 || line.thread != probe.thread) {
    probe = line;
  } else {
    probe.count = std::max(probe.count, line.count);
  }
  ++lines;
}

namespace {

// A process as the log names it: its program's name and id, "pid <id>" where the name cannot be read.
std::wstring logName(std::uint32_t pid) {
  const std::wstring name = processName(pid);
  return (name.empty() ? std::wstring(L"pid ") : name + L":") + std::to_wstring(pid);
}

bool isWatching(const IntentTelling& telling) noexcept { return telling.verdict == IntentVerdict::watching; }

// The probed thread's count now, while the process with the identity runs; -1 otherwise.
int intentCountNow(const ProbedEntry& intent) noexcept {
  if (!processRunning(intent.entry.pid, intent.entry.createTime)) return -1;
  return probedThreadCount(intent.entry.pid, intent.probe);
}

// Whether the lowest count read lies below the intent's: a resume came that had nothing of ours to
// take (or the thread ended).
bool fellBelow(const IntentTelling& telling) noexcept {
  return telling.lowest < 0 || static_cast<std::uint32_t>(telling.lowest) < telling.intent.probe.count;
}

// The verdict of a count watched to the end; a parent's handles are looked at as `look` says.
IntentVerdict settledVerdict(const IntentTelling& telling, const HandleLook& look) noexcept {
  const std::uint32_t before = telling.intent.probe.count;
  if (fellBelow(telling)) return IntentVerdict::notMade;
  if (static_cast<std::uint32_t>(telling.lowest) > before) return IntentVerdict::made;
  // Back where it was: a resume came, or none was ever to come. Nothing of ours where nothing
  // else was suspended; else ours once no parent's resume can come: it has ended, or it holds no
  // handle to the thread any more (it resumed it and closed it, as a prompt parent does).
  if (before == 0) return IntentVerdict::notMade;
  const ProbedEntry& intent = telling.intent;
  return parentMayStillResume(intent.entry.pid, intent.entry.createTime, intent.probe.thread, look)
             ? IntentVerdict::untold
             : IntentVerdict::made;
}

}  // namespace

void lookAtIntent(IntentTelling& telling) noexcept {
  telling.lowest = -1;
  telling.verdict = IntentVerdict::notMade;
  const ProbedEntry& intent = telling.intent;
  if (!intent.probe.known() || intent.entry.createTime == 0) return;
  telling.lowest = intentCountNow(intent);
  // The same count over nothing suspended: nothing came.
  if (fellBelow(telling) || (telling.lowest == 0 && intent.probe.count == 0)) return;
  telling.verdict = IntentVerdict::watching;
}

void settleIntents(IntentTelling* tellings, std::size_t count, DWORD ms, const HandleLook& look) noexcept {
  if (std::none_of(tellings, tellings + count, isWatching)) return;
  // One window for them all: each is looked at every step, and dropped once its count fell below
  // the intent's (nothing brings that back to a suspension of ours).
  bool left = true;
  for (const ULONGLONG until = GetTickCount64() + ms; left && GetTickCount64() < until;) {
    Sleep(kIntentSettleStepMs);
    left = false;
    for (std::size_t i = 0; i < count; ++i) {
      IntentTelling& telling = tellings[i];
      if (!isWatching(telling)) continue;
      telling.lowest = std::min(telling.lowest, intentCountNow(telling.intent));
      if (fellBelow(telling)) {
        telling.verdict = IntentVerdict::notMade;
      } else {
        left = true;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (isWatching(tellings[i])) tellings[i].verdict = settledVerdict(tellings[i], look);
  }
}

void tellFromProcesses(JournalListing& listing, DWORD settleMs) {
  // The releasing lines of each process together, in the order they were written.
  std::stable_sort(listing.releasing.begin(), listing.releasing.end(), probedByIdentity);
  for (auto group = listing.releasing.begin(); group != listing.releasing.end();) {
    ThreadProbe probe;
    std::uint32_t lines = 0;
    auto next = group;
    for (; next != listing.releasing.end() && next->entry == group->entry; ++next) {
      addReleasingLine(next->probe, probe, lines);
    }
    for (std::uint32_t made = resumesMade({group->entry, probe}, lines); made > 0; --made) {
      auto listed = std::find(listing.held.rbegin(), listing.held.rend(), group->entry);
      if (listed == listing.held.rend()) break;
      listing.held.erase(std::next(listed).base());
    }
    group = next;
  }
  listing.releasing.clear();

  std::vector<IntentTelling> tellings;
  for (const ProbedEntry& intent : listing.unconfirmed) {
    tellings.push_back({intent});
    lookAtIntent(tellings.back());
  }
  // Room for the list of a parent's handles, only where a count is watched.
  std::vector<unsigned char> handleList;
  if (std::any_of(tellings.begin(), tellings.end(), isWatching)) handleList.resize(kHandleListBytes);
  settleIntents(tellings.data(), tellings.size(), settleMs, HandleLook{0, handleList.data(), handleList.size()});
  std::vector<ProbedEntry> unconfirmed;
  std::wstring aboveTheirCount;
  for (const IntentTelling& telling : tellings) {
    if (telling.verdict != IntentVerdict::made) {
      unconfirmed.push_back(telling.intent);
      continue;
    }
    listing.held.push_back(telling.intent.entry);
    if (static_cast<std::uint32_t>(telling.lowest) <= telling.intent.probe.count) continue;
    aboveTheirCount += (aboveTheirCount.empty() ? L"" : L", ") + logName(telling.intent.entry.pid) + L" " +
                       std::to_wstring(telling.intent.probe.count) + L" before, " + std::to_wstring(telling.lowest) +
                       L" since";
  }
  listing.unconfirmed = std::move(unconfirmed);
  if (aboveTheirCount.empty()) return;
  Log::instance().write(Level::Warning,
                        L"Suspensions that Corvantis was making when it ended are taken back, told from threads that "
                        L"count more than before them and stayed so (" +
                            aboveTheirCount + L"). Had another program suspended one at that moment and held it "
                            L"since, it reads the same, and its suspension was taken back instead.");
}

std::vector<JournalEntry> parseFreezeJournal(std::string_view text, std::string* torn) {
  return parseJournalListing(text, torn).held;
}

std::vector<JournalEntry> readFreezeJournal(const std::wstring& path, DWORD* readError) {
  return readJournalListing(path, readError).held;
}

void reportUnconfirmedFreezes(const std::vector<ProbedEntry>& unconfirmed) {
  std::wstring named;
  std::size_t count = 0;
  for (const auto& [entry, probe] : unconfirmed) {
    if (entry.createTime == 0 || !processRunning(entry.pid, entry.createTime)) continue;
    const int held = lowestThreadSuspendCount(entry.pid);
    if (held < 1) continue;  // a thread runs: it was not frozen by us
    ++count;
    if (count <= 10) {
      named += (count > 1 ? L", " : L"") + logName(entry.pid) + L" suspended " + std::to_wstring(held) +
               L" time(s), " + std::to_wstring(probe.count) + L" before";
    }
  }
  if (count == 0) return;
  if (count > 10) named += L", ...";
  Log::instance().write(Level::Warning,
                        std::to_wstring(count) + L" process(es) that Corvantis was freezing when it ended are "
                        L"suspended, and whether by Corvantis cannot be told, so they were left as they are (" +
                            named + L"). One that another program started suspended runs when that program lets "
                            L"it: where that program has let it already, the suspension left is Corvantis's; end "
                            L"one that stays unresponsive.");
}

JournalListing readJournalListing(const std::wstring& path, DWORD* readError) {
  DWORD error = 0;
  JournalListingReader reader;
  std::string torn;
  if (Handle file = openForReading(path, GENERIC_READ, error)) {
    error = readJournalLines(file.get(), [&reader](std::string_view line, std::uint64_t) {
      reader.add(line);
      return true;
    }, &torn);
  }
  if (readError != nullptr) *readError = error;
  if (error != 0) return JournalListing();
  if (!torn.empty()) {
    Log::instance().write(Level::Warning,
                          L"The last line of the freeze journal was cut short (the program ended while it was "
                          L"written) and names no process for sure: \"" + tornLineText(torn) +
                              L"\". It was not resumed; every whole line was read: " + path);
  }
  return reader.listing();
}

bool writeJournalFile(const std::wstring& path, const std::string& text) {
  const ControlPass pass;
  if (!pass) return refusedByControlGate();
  if (!text.empty()) {
    const DWORD error = writeFileReplacing(path, text, kReplaceRetries);
    if (error == 0) return true;
    SetLastError(error);
    return false;
  }
  for (int attempt = 0;; ++attempt) {
    const DWORD error = deleteJournal(path);
    if (error == 0) return true;
    if (!FileReplacement::transient(error) || attempt >= kReplaceRetries) {
      SetLastError(error);
      return false;
    }
    Sleep(kReplaceRetryMs);
  }
}

FrozenJournal::FrozenJournal(const std::wstring& folder) : path_(freezeJournalPath(folder)) {}

void FrozenJournal::appendHold(std::uint32_t pid, std::uint64_t createTime) {
  appendTaken([&] { return QueuedLines{{kOutsideQueue, journalHoldLine(pid, createTime), {}}}; });
}

void FrozenJournal::appendRelease(std::uint32_t pid, std::uint64_t createTime) {
  appendTaken([&] { return QueuedLines{{kOutsideQueue, journalReleaseLine(pid, createTime), {}}}; });
}

bool FrozenJournal::appendTaken(const std::function<QueuedLines()>& take, const Listed& listed) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passed with the lock held: what `take` does (a resume) and the write of its lines are one
    // step for the last resort, which never waits for the lock.
    const ControlPass pass;
    if (!pass) {
      lastWriteError_.store(ERROR_OPERATION_ABORTED);
      return false;
    }
    const QueuedLines lines = take();
    if (!appendLocked(lines)) {
      dirty_.store(true);  // the next rewrite writes the whole file
      return false;
    }
    if (listed) listed(lines);
    return true;
  } catch (...) {
    dirty_.store(true);
    return false;
  }
}

bool FrozenJournal::appendLocked(const QueuedLines& lines) {
  std::string text;
  for (const QueuedLine& line : lines) {
    if (line.number > coveredUpTo_) text += line.text;
  }
  if (text.empty()) return true;
  if (!writeLocked(text)) return false;
  if (carrying_) {
    try {
      for (const QueuedLine& line : lines) {
        if (line.number > coveredUpTo_) carried_.push_back(line);
      }
    } catch (...) {
      carryLost_ = true;
    }
  }
  return true;
}

bool FrozenJournal::writeLocked(const std::string& text) {
  const bool wasValid = textValid_;
  textValid_ = false;
  std::string closing;
  if (!file_) {
    // A line cut short by an earlier end gets its end first: the new lines must not join it. A
    // file this journal wrote itself ends in whole lines.
    const bool endsWhole = wasValid && (text_.empty() || text_.back() == '\n');
    if (!endsWhole && endsInsideALine(path_)) closing = kTornLineEnd;
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
      lastWriteError_.store(GetLastError());
      return false;
    }
  }
  const std::string& bytes = closing.empty() ? text : closing.append(text);
  DWORD written = 0;
  const bool whole = WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size();
  if (!whole) lastWriteError_.store(GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
  if (!whole || !keepOpen_) file_.reset();  // a failed write opens the file again next time
  if (whole && wasValid && closing.empty()) {
    text_ += text;
    textValid_ = true;
  }
  return whole;
}

void FrozenJournal::keepOpen(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepOpen_ = on;
  if (!on) file_.reset();
}

void FrozenJournal::rewrite(const Collect& collect, const Covered& covered) {
  std::lock_guard<std::mutex> serial(rewriteMutex_);
  if (unread_.load()) {
    rewriteRequested_.store(true);  // written once the restore has read what the file lists
    return;
  }
  dirty_.store(false);
  rewriteRequested_.store(false);
  DWORD error = 0;
  bool replaced = false;
  try {
    replaced = replaceFile(collect, covered, error);
  } catch (...) {
    // Out of memory: a failed rewrite like another, tried again at the next tick.
    error = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    carrying_ = false;
    carryLost_ = false;
    carried_.clear();
  }
  if (replaced) {
    errorReported_ = false;
    return;
  }
  rewriteRequested_.store(true);  // the next tick tries again
  if (FileReplacement::transient(error)) cutToWhatItSays();
  if (error == 0 || errorReported_) return;
  errorReported_ = true;
  Log::instance().write(Level::Warning, L"The freeze journal could not be written, Windows error " +
                                            std::to_wstring(error) + L": " + path_ +
                                            L". It is written again every second until that works.");
}

bool FrozenJournal::replaceFile(const Collect& collect, const Covered& told, DWORD& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    carrying_ = true;
    carryLost_ = false;
    carried_.clear();
  }
  std::string text;
  std::uint64_t covered = 0;
  try {
    JournalSnapshot snapshot = collect();
    covered = snapshot.coveredLines;
    text = renderFreezeJournal(std::move(snapshot.entries), std::move(snapshot.intents),
                               std::move(snapshot.releasing));
  } catch (...) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (textValid_ && text == text_) {
      // The file says it already; the lines the snapshot covers must not be added to it again.
      coveredUpTo_ = std::max(coveredUpTo_, covered);
      if (told) told(covered);
      return true;
    }
  }

  // The slow part, without the journal lock: appends go on meanwhile.
  FileReplacement replacement;
  if (!text.empty() && (error = replacement.write(path_, text)) != 0) return false;
  std::string added;  // what the new file has beyond `text`
  std::size_t carriedTaken = 0;
  for (int attempt = 0;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The replacement passes the gate: a file the last resort read and writes to is not replaced.
    const ControlPass pass;
    if (!pass) {
      error = ERROR_OPERATION_ABORTED;
      return false;
    }
    if (carryLost_) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    // What was appended since the snapshot and is not in it goes to the new file as well.
    std::string more;
    for (; carriedTaken < carried_.size(); ++carriedTaken) {
      if (carried_[carriedTaken].number > covered) more += carried_[carriedTaken].text;
    }
    if (!more.empty() && !replacement.pending()) {
      // Nothing was listed at the snapshot, but suspensions came since: they are the new file.
      lock.unlock();
      if ((error = replacement.write(path_, more)) != 0) return false;
      added += more;
      continue;
    }
    if (!more.empty()) {
      if ((error = replacement.append(more)) != 0) return false;
      added += more;
    }
    file_.reset();  // the replaced file must not stay open for appends
    error = replacement.pending() ? replacement.moveOver() : deleteJournal(path_);
    if (error == 0) {
      text_ = text + added;
      textValid_ = true;
      coveredUpTo_ = std::max(coveredUpTo_, covered);
      if (told) told(covered);
      return true;
    }
    // Not replaced: the old file, with every append, is what the file says.
    if (!FileReplacement::transient(error) || ++attempt > kReplaceRetries) return false;
    lock.unlock();
    Sleep(kReplaceRetryMs);
  }
}

void FrozenJournal::cutToWhatItSays() {
  // A cut is one change of the file's size: whenever the program ends, the file says either what it
  // said or the same in fewer lines. What the cut leaves out came and went: each hold there has its
  // release there, each intent its hold line.
  DWORD error = 0;
  Handle file = openForReading(path_, GENERIC_READ | FILE_WRITE_DATA, error);
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) <= kCutAbove) return;
  std::uint64_t cut = 0;
  std::uint64_t read = 0;
  try {
    // Read without the journal lock: a freeze waits for no read.
    if (!beginningThatSaysAll(file.get(), cut, read) || cut >= read) return;
  } catch (...) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const ControlPass pass;
  if (!pass) return;
  // Lines appended since the read may be what the cut would drop: the next refused rewrite tries
  // again.
  LARGE_INTEGER now{};
  if (!GetFileSizeEx(file.get(), &now) || static_cast<std::uint64_t>(now.QuadPart) != read) return;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(cut);
  file_.reset();
  textValid_ = false;
  if (SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) SetEndOfFile(file.get());
}

void FrozenJournal::requestWrite(const Collect& collect, const Covered& covered) {
  if (dirty_.load()) {
    rewrite(collect, covered);
  } else {
    rewriteRequested_.store(true);
  }
}

JournalListing FrozenJournal::readForRestore(DWORD* readError) {
  std::lock_guard<std::mutex> serial(rewriteMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  textValid_ = false;
  file_.reset();
  DWORD error = 0;
  JournalListing listing = readJournalListing(path_, &error);
  unread_.store(error != 0);
  if (readError != nullptr) *readError = error;
  return listing;
}

JournalResume resumeJournalEntry(const JournalEntry& entry, HANDLE opened) {
  if (entry.createTime == 0) return JournalResume::notIdentified;
  bool resumed = false;
  if (auto replacement = resumeSeam().current()) {
    resumed = (*replacement)(entry.pid, entry.createTime);
  } else if (opened != nullptr) {
    resumed = resumeProcessHandle(opened);
  } else {
    resumed = resumeProcess(entry.pid, entry.createTime);
  }
  if (resumed) return JournalResume::resumed;
  return processEnded(entry.pid, entry.createTime) ? JournalResume::gone : JournalResume::stillSuspended;
}

JournalResume resumeSuspension(const JournalEntry& entry, Suspension& suspension) {
  bool resumed = false;
  if (auto replacement = resumeSeam().current()) {
    resumed = (*replacement)(entry.pid, entry.createTime);
    if (resumed) suspension = Suspension();
  } else if (suspension) {
    resumed = suspension.resume();
  } else if (entry.createTime != 0) {
    return resumeJournalEntry(entry);
  } else {
    resumed = resumeProcess(entry.pid, 0);
  }
  if (resumed) return JournalResume::resumed;
  const DWORD error = GetLastError();
  const bool ended = processEnded(entry.pid, entry.createTime);
  SetLastError(error);
  return ended ? JournalResume::gone : JournalResume::stillSuspended;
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

std::vector<JournalResume> resumeJournalEntries(const std::vector<JournalEntry>& entries, std::vector<DWORD>* errors,
                                                const std::vector<ListedProbe>* probed) {
  // A resume that threw did nothing for sure: the entry stays listed.
  std::vector<JournalResume> outcomes(entries.size(), JournalResume::stillSuspended);
  if (errors != nullptr) errors->assign(entries.size(), ERROR_OPERATION_ABORTED);
  releaseInParallel(entries.size(), [&](std::size_t i) {
    const HANDLE opened = probed != nullptr && i < probed->size() ? (*probed)[i].process.get() : nullptr;
    outcomes[i] = resumeJournalEntry(entries[i], opened);
    if (errors != nullptr) (*errors)[i] = GetLastError();
    releaseStepReached(ReleaseStep::resumed);
  });
  return outcomes;
}

std::vector<ListedProbe> probeListed(const std::vector<JournalEntry>& entries) {
  std::vector<ListedProbe> probed(entries.size());
  releaseInParallel(entries.size(), [&](std::size_t i) {
    if (entries[i].createTime == 0) return;  // not resumed: nothing to announce
    // Opened once for the probe and the resume that follows.
    Handle process = openProcessChecked(entries[i].pid, PROCESS_QUERY_INFORMATION | PROCESS_SUSPEND_RESUME,
                                        entries[i].createTime);
    if (!process) return;
    probed[i].probe = probeFirstThread(process.get());
    probed[i].process = std::move(process);
  });
  return probed;
}

std::string releasingLines(const std::vector<JournalEntry>& entries, const std::vector<ListedProbe>& probed) {
  std::string text;
  for (std::size_t i = 0; i < entries.size() && i < probed.size(); ++i) {
    text += journalReleasingLine(entries[i].pid, entries[i].createTime, probed[i].probe);
  }
  return text;
}

void releaseStepReached(ReleaseStep step) {
  if (auto replacement = releaseStepSeam().current()) (*replacement)(step);
}

std::uint32_t releaseFromJournal(const std::wstring& folder) {
  const std::wstring path = freezeJournalPath(folder);
  DWORD readError = 0;
  JournalListing listing = readJournalListing(path, &readError);
  if (readError != 0) {
    logError(L"The freeze journal could not be read, Windows error " + std::to_wstring(readError) + L": " + path +
             L". Nothing was released.");
    return 0;
  }
  // What the program that wrote it was doing when it ended, told from the processes.
  tellFromProcesses(listing);
  const std::vector<JournalEntry>& entries = listing.held;

  std::uint32_t resumed = 0;
  std::uint32_t unidentified = 0;
  std::vector<JournalEntry> kept;
  // Announced before they are made, with what each thread counts: an end between a resume and the
  // rewrite below leaves a file from which the next release tells which were made.
  FrozenJournal journal(folder);
  const std::vector<ListedProbe> probed = probeListed(entries);
  const std::string announced = releasingLines(entries, probed);
  if (!announced.empty()) {
    journal.appendTaken([&] { return QueuedLines{{kOutsideQueue, announced, {}}}; });
    releaseStepReached(ReleaseStep::announced);
  }
  const std::vector<JournalResume> outcomes = resumeJournalEntries(entries, nullptr, &probed);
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

  reportUnconfirmedFreezes(listing.unconfirmed);
  if (unidentified > 0) {
    logError(std::to_wstring(unidentified) +
             L" process(es) in the freeze journal had no creation time and were not resumed: their process id "
             L"may belong to another program by now.");
  }
  // Rewritten with what stays (deleted when nothing does). When it cannot be, the file says what
  // was taken back all the same: a later release would take those suspensions back again.
  if (!writeJournalFile(path, renderFreezeJournal(kept))) {
    const DWORD error = GetLastError();
    logError(L"The freeze journal could not be written, Windows error " + std::to_wstring(error) + L": " + path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (outcomes[i] == JournalResume::resumed) journal.appendRelease(entries[i].pid, entries[i].createTime);
    }
  }
  releaseStepReached(ReleaseStep::written);
  DeleteFileW(temporaryJournalPath(path).c_str());
  if (!kept.empty()) {
    logError(std::to_wstring(kept.size()) +
             L" process(es) left suspended could not be resumed and stay in the freeze journal. "
             L"Run Corvantis.exe --release as administrator.");
  }
  return resumed;
}

namespace test_seams {

std::function<void(ReleaseStep)> replaceReleaseStep(std::function<void(ReleaseStep)> step) {
  return releaseStepSeam().replace(std::move(step));
}

std::function<bool(std::uint32_t, std::uint64_t)> replaceJournalResume(
    std::function<bool(std::uint32_t, std::uint64_t)> resume) {
  return resumeSeam().replace(std::move(resume));
}

}  // namespace test_seams

}  // namespace corvantis
