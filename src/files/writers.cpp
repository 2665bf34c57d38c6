/*
 * Remembers which process last wrote a program file and answers who that was. Live changes reach
 * noteLiveChange with the monitor's lock held, so it takes process facts from the cache alone and
 * marks a record pending when they are missing. resolveProcessChain or recentChangeOf then reads
 * them with the lock released, and applyWriterFactsLocked copies them into the waiting records.
 * assignSession climbs the same cache from a writer to its parents. writerOf goes furthest: it
 * checks a record against the files on disk before it names a writer.
 */
#include "files/writers.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "engine/process_control.h"

namespace corvantis {
namespace {

// A map over its limit is emptied as a whole; writers_ alone first sheds its old records.
// sessionMembers_ passes its test at 4096 and may then grow by a chain of 17.
constexpr std::size_t kMaxProcesses = 4096;
constexpr std::size_t kMaxWriters = 20000;
constexpr std::size_t kMaxLastSeen = 8192;
constexpr std::size_t kMaxSessionMembers = 4096;
constexpr int kMaxClimb = 16;
// FILETIME counts steps of 100 ns: 3000000000 of them are 300 seconds.
constexpr std::uint64_t kFiveMinutes = 3000000000ull;
constexpr std::uint64_t kFiveSeconds = 50000000ull;

// A climb ends below these names; otherwise unrelated programs started from one shell could share
// a session. The list is tested against parents, so a cmd.exe that writes files itself can still
// be a session.
constexpr const wchar_t* kSessionStopNames[] = {
    L"explorer.exe",   L"cmd.exe",      L"powershell.exe", L"pwsh.exe",          L"windowsterminal.exe",
    L"openconsole.exe", L"conhost.exe", L"services.exe",   L"svchost.exe",       L"wininit.exe",
    L"winlogon.exe",   L"userinit.exe", L"sihost.exe",     L"taskhostw.exe",     L"runtimebroker.exe",
    L"corvantis.exe",  L"smss.exe",     L"csrss.exe",
};

bool isSessionStop(const std::wstring& name) {
  return std::any_of(std::begin(kSessionStopNames), std::end(kSessionStopNames),
                     [&](const wchar_t* stop) { return equalsNoCase(name, stop); });
}

// Compares case exactly, so the text must be lower-cased already.
bool endsWith(const std::wstring& text, const wchar_t* suffix) {
  std::size_t length = wcslen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Only these are writer-tracked, not the wider program list of the settle worker.
bool isTrackedProgram(const std::wstring& pathKey) {
  return endsWith(pathKey, L".exe") || endsWith(pathKey, L".scr") || endsWith(pathKey, L".com") ||
         endsWith(pathKey, L".pif");
}

std::wstring processNameOf(std::uint32_t pid, const std::wstring& path) {
  return path.empty() ? L"pid " + std::to_wstring(pid) : fileNameOf(path);
}

}  // namespace

bool FileProbes::isDrivePath(const std::wstring& path) {
  if (path.size() <= 2 || path[1] != L':' || path[2] != L'\\') return false;
  wchar_t letter = path[0];
  return (letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z');
}

bool FileProbes::isLocalDrivePath(const std::wstring& path) {
  if (!isDrivePath(path)) return false;
  std::wstring root = path.substr(0, 3);
  switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      return true;
    default:
      return false;
  }
}

FileStat FileProbes::statFile(const std::wstring& path) {
  FileStat stat;
  if (!isDrivePath(path)) return stat;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return stat;
  stat.exists = true;
  stat.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  stat.size = fileSizeOf(data);
  stat.lastWrite = lastWriteTimeOf(data);
  return stat;
}

std::uint64_t FileProbes::fileLastWrite(const std::wstring& path) {
  FileStat stat = statFile(path);
  return stat.exists && !stat.isDirectory ? stat.lastWrite : 0;
}

ProcessFactSource ProcessFactSource::system() {
  return {processImagePath, parentProcessId, processCreateTime};
}

WriterRecords::WriterRecords(std::mutex& monitorLock, ProcessFactSource facts, std::function<std::uint64_t()> clock)
    : lock_(monitorLock), facts_(std::move(facts)), clock_(std::move(clock)) {}

std::uint64_t WriterRecords::now() const { return clock_ ? clock_() : nowFileTime(); }

namespace {

// Asks the system, so callers run it without the lock. A fact that can't be read stays empty or 0,
// and the result is cached all the same.
ProcessInfo readProcessInfo(const ProcessFactSource& facts, std::uint32_t pid) {
  ProcessInfo info;
  info.path = facts.imagePath ? facts.imagePath(pid) : std::wstring();
  info.name = processNameOf(pid, info.path);
  info.parentPid = facts.parentPid ? facts.parentPid(pid) : 0;
  info.createTime = facts.createTime ? facts.createTime(pid) : 0;
  return info;
}

}  // namespace

ProcessInfo WriterRecords::processInfo(std::uint32_t pid) const {
  auto found = processes_.find(pid);
  if (found != processes_.end()) return found->second;
  // The marker is not stored, because a cached pid counts as known and its facts would then not be
  // read.
  ProcessInfo unknown;
  unknown.name = processNameOf(pid, std::wstring());
  return unknown;
}

void WriterRecords::storeLocked(std::uint32_t pid, ProcessInfo info, bool replace) {
  if (processes_.size() >= kMaxProcesses && processes_.count(pid) == 0) processes_.clear();
  if (replace) {
    processes_[pid] = std::move(info);
  } else {
    processes_.try_emplace(pid, std::move(info));  // a start noted meanwhile wins
  }
}

bool WriterRecords::factsKnownLocked(std::uint32_t pid) const {
  std::uint32_t next = pid;
  // Visits up to 17 pids, the writer and 16 parents, to match the longest chain of assignSession.
  // Step 0 skips the stop test, since the parents count even when the writer is unreadable or a
  // shell.
  for (int step = 0; step <= kMaxClimb && next >= 5; ++step) {
    auto found = processes_.find(next);
    if (found == processes_.end()) return false;
    const ProcessInfo& info = found->second;
    if (step > 0 && (info.path.empty() || isSessionStop(info.name))) return true;
    next = static_cast<std::uint32_t>(info.parentPid);
  }
  return true;
}

void WriterRecords::resolveProcessChain(std::uint32_t pid) {
  std::uint32_t next = pid;
  for (int step = 0; step <= kMaxClimb && next >= 5; ++step) {
    ProcessInfo info;
    bool known = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = processes_.find(next);
      if (found != processes_.end()) {
        info = found->second;
        known = true;
      }
    }
    if (!known) {
      // Read between two short holds of the lock. If noteProcessStart stored this pid meanwhile,
      // its entry stays, and processInfo fetches that one so the climb goes on to the right
      // parent.
      info = readProcessInfo(facts_, next);
      std::lock_guard<std::mutex> hold(lock_);
      storeLocked(next, info, false);
      info = processInfo(next);
    }
    if (step > 0 && (info.path.empty() || isSessionStop(info.name))) return;
    next = static_cast<std::uint32_t>(info.parentPid);
  }
}

void WriterRecords::noteProcessStart(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                                     std::uint64_t createTime) {
  if (pid <= 4 || imagePath.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  storeLocked(pid, ProcessInfo{fileNameOf(imagePath), imagePath, parentPid, createTime}, true);
}

std::vector<std::uint32_t> WriterRecords::pendingWriterPidsLocked() const {
  std::vector<std::uint32_t> pids;
  pids.reserve(pendingWriters_.size());
  for (const auto& entry : pendingWriters_) pids.push_back(entry.first);
  return pids;
}

void WriterRecords::applyWriterFactsLocked(std::uint32_t pid) {
  // Taking the node out works a pid's list off once. Without cached facts the records get the
  // marker and stop being pending, so they don't wait for a process that can't be read.
  auto node = pendingWriters_.extract(pid);
  if (node.empty()) return;
  const ProcessInfo info = processInfo(pid);
  for (const std::wstring& key : node.mapped()) {
    auto found = writers_.find(key);
    // A listed key may be stale: its record may have been erased, taken over by another pid, or
    // filled already by a later write.
    if (found == writers_.end() || found->second.pid != pid || !found->second.factsPending) continue;
    WriterInfo& record = found->second;
    record.factsPending = false;
    record.processCreateTime = info.createTime;
    record.processName = info.name;
    record.processPath = info.path;
  }
}

void WriterRecords::fillProcessNames(std::uint32_t pid, std::wstring& name, std::wstring& path) {
  if (pid == 0) return;
  if (pid == 4) {
    name = L"System";
    return;
  }
  const ProcessInfo info = processInfo(pid);
  name = info.name;
  path = info.path;
}

// Builds the chain from the writer up through its believed parents, then picks the outermost link
// that has itself written files. If 100 started 200 and 200 started 300, and 300 writes now while
// 100 wrote before, the session is 100 even if 200 wrote nothing. An uncached parent ends the
// climb.
SessionInfo WriterRecords::assignSession(std::uint32_t pid) {
  if (pid < 5) return {};
  struct Link {
    std::uint32_t pid;
    ProcessInfo info;
  };
  std::vector<Link> chain{{pid, processInfo(pid)}};
  const std::uint64_t at = now();
  for (int step = 0; step < kMaxClimb; ++step) {
    // Fetched anew each round, because push_back may move the links.
    const Link& last = chain.back();
    auto parentPid = static_cast<std::uint32_t>(last.info.parentPid);
    if (parentPid < 5) break;
    ProcessInfo parent = processInfo(parentPid);
    if (parent.path.empty() || isSessionStop(parent.name)) break;
    if (parent.createTime != 0 && last.info.createTime != 0) {
      if (last.info.createTime < parent.createTime) break;  // the parent's pid was reused
      // A child started long after its parent is believed only when that parent was already
      // seen in a chain, so a pid reused by a same-aged process does not join the session.
      if (last.info.createTime - parent.createTime > kTenMinutes && !equalsNoCase(parent.path, last.info.path)) {
        // Say the parent started at 9:00, the child at 9:20, and it is 9:21 now: the parent is
        // believed if a chain noted it after 9:11 with the same creation time. Storing the chain
        // below renews that time.
        auto member = sessionMembers_.find(parentPid);
        if (member == sessionMembers_.end() || member->second.createTime != parent.createTime ||
            at - member->second.noted >= kTenMinutes) {
          break;
        }
      }
    }
    chain.push_back({parentPid, std::move(parent)});
  }

  if (sessionMembers_.size() > kMaxSessionMembers) sessionMembers_.clear();
  for (const auto& link : chain) sessionMembers_[link.pid] = Member{link.info.createTime, at};

  const Link* session = &chain.front();
  // Runs from the outermost link down to index 1; the writer at index 0 is the fallback. A
  // last-seen time before the process was created belongs to an earlier holder of the pid.
  for (std::size_t i = chain.size(); i-- > 1;) {
    auto seen = lastSeen_.find(chain[i].pid);
    if (seen != lastSeen_.end() && seen->second >= chain[i].info.createTime) {
      session = &chain[i];
      break;
    }
  }
  return {session->pid, session->info.name, session->info.path};
}

void WriterRecords::noteLiveChange(const WriterChange& change) {
  const std::uint64_t at = now();
  if (change.certain && change.pid != 0 && !change.deleted) {
    if (lastSeen_.size() > kMaxLastSeen) lastSeen_.clear();
    lastSeen_[change.pid] = at;
    if (isTrackedProgram(change.pathKey)) {
      if (writers_.size() > kMaxWriters) {
        for (auto it = writers_.begin(); it != writers_.end();) {
          it = at - it->second.time > kOneDay ? writers_.erase(it) : std::next(it);
        }
        if (writers_.size() > kMaxWriters) writers_.clear();
      }
      // A pid whose facts are not cached yet gets them from the settle worker (or the asker).
      const bool known = change.pid < 5 || processes_.count(change.pid) != 0;
      std::uint64_t createTime = change.pid < 5 ? 0 : processInfo(change.pid).createTime;
      WriterInfo& record = writers_[change.pathKey];
      // True for a new record (its pid is 0), another process, a reused pid, or facts that have
      // arrived since. Repeated writes by one process skip the block, so a waiting path isn't
      // queued again.
      if (record.pid != change.pid || record.processCreateTime != createTime || record.factsPending != !known) {
        record.pid = change.pid;
        record.processCreateTime = createTime;
        // fillProcessNames leaves the path alone for pid 4, so without the clearing the last
        // writer's path would stay under the name System.
        record.processName.clear();
        record.processPath.clear();
        fillProcessNames(change.pid, record.processName, record.processPath);
        record.factsPending = !known;
        if (!known) {
          if (pendingWriters_.size() > kMaxWriters) pendingWriters_.clear();
          pendingWriters_[change.pid].push_back(change.pathKey);
        }
      }
      record.time = at;
      record.uncertain = false;
    }
  } else if (!writers_.empty()) {
    auto found = writers_.find(change.pathKey);
    if (found != writers_.end()) {
      if (change.deleted) {
        writers_.erase(found);
      } else if (change.certain) {
        found->second.uncertain = true;  // certain, but made without a process
      } else if (at - found->second.time > kFiveMinutes) {
        // An unsure change soon after the recorded write is put down to that write: with a record
        // of 10:00, one at 10:04 changes nothing and one at 10:06 marks it.
        found->second.uncertain = true;
      }
    }
  }
  // The old path's record is dropped, not carried over to the new path.
  if (!change.oldPathKey.empty() && change.oldPathKey != change.pathKey) writers_.erase(change.oldPathKey);
}

void WriterRecords::noteJournalChange(const std::wstring& pathKey, bool deleted) {
  markWriterUncertain(pathKey, deleted);
}

void WriterRecords::markWriterUncertain(const std::wstring& pathKey, bool erase) {
  auto found = writers_.find(pathKey);
  if (found == writers_.end()) return;
  if (erase) {
    writers_.erase(found);
  } else {
    found->second.uncertain = true;
  }
}

bool WriterRecords::recentChangeOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& out) {
  std::wstring key = toLower(path);
  std::uint32_t pending = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = writers_.find(key);
    if (found == writers_.end() || now() - found->second.time > maxAge) return false;
    if (found->second.factsPending && processes_.count(found->second.pid) != 0) {
      applyWriterFactsLocked(found->second.pid);
    }
    if (!found->second.factsPending) {
      out = found->second;
      return true;
    }
    // Copied out, because the record may be erased or change hands once the lock is released; the
    // code below therefore looks the key up again.
    pending = found->second.pid;
  }
  // The engine asks as the dropped program starts, perhaps before the settle worker came by.
  if (pending >= 5) {
    ProcessInfo info = readProcessInfo(facts_, pending);
    std::lock_guard<std::mutex> hold(lock_);
    storeLocked(pending, std::move(info), false);
  }
  std::lock_guard<std::mutex> hold(lock_);
  applyWriterFactsLocked(pending);
  auto found = writers_.find(key);
  if (found == writers_.end() || now() - found->second.time > maxAge) return false;
  out = found->second;
  return true;
}

// Writes out just when the last test has passed, and probes the files without holding the lock.
bool WriterRecords::writerOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& out) {
  WriterInfo record;
  if (!recentChangeOf(path, std::min(maxAge, kOneDay), record)) return false;
  if (record.uncertain || record.processPath.empty()) return false;
  if (!FileProbes::isLocalDrivePath(path) || !FileProbes::isLocalDrivePath(record.processPath)) return false;
  FileStat image = FileProbes::statFile(record.processPath);
  if (!image.exists || image.isDirectory) return false;
  std::uint64_t written = FileProbes::fileLastWrite(path);
  if (written == 0) return false;
  const std::uint64_t at = now();
  const std::uint64_t t = record.time;
  if (t == 0 || t > at || at - t > kOneDay) return false;
  // Testing written > t first keeps the subtraction from wrapping. With a record of 12:00:00, a
  // last write of 12:00:05 passes and one of 12:00:06 fails; an older one passes, as a rename
  // leaves the file's date alone.
  if (written > t && written - t > kFiveSeconds) return false;  // written again since
  if (t < image.lastWrite) return false;                        // the writer program was replaced
  out = std::move(record);
  return true;
}

}  // namespace corvantis
