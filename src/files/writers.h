// What the file monitor knows about the processes behind its changes: cached facts of a process id,
// the last program writer of each program file, the session of a change (the outermost ancestor of
// the writer that itself writes files), the two questions the engine asks about a program file, and
// the small file-system probes the monitor uses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvantis {

// The cached facts of one process id.
struct ProcessInfo {
  std::wstring name;  // file name of the image, or "pid <n>" when the image is unknown
  std::wstring path;  // full DOS image path, may be empty
  std::uint64_t parentPid = 0;
  std::uint64_t createTime = 0;  // FILETIME, 0 when unknown
};

// The last program writer of one program path.
struct WriterInfo {
  std::uint32_t pid = 0;
  std::uint64_t time = 0;  // FILETIME of the recorded write (the monitor's clock)
  std::wstring processName;
  std::wstring processPath;
  std::uint64_t processCreateTime = 0;  // 0 for pids below 5
  bool uncertain = false;  // a later change to the path came without a sure process
  bool factsPending = false;  // the writer's facts were not known yet when it wrote
};

// The session a change belongs to; pid 0 and empty texts when there is none.
struct SessionInfo {
  std::uint32_t pid = 0;
  std::wstring name;
  std::wstring path;
};

struct FileStat {
  bool exists = false;
  bool isDirectory = false;
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;  // FILETIME
};

// Probes that take no lock.
struct FileProbes {
  // A letter, ":" and "\" followed by more (not the wider test of core's isDrivePath).
  static bool isDrivePath(const std::wstring& path);
  // A drive path on a removable, fixed, CD-ROM or RAM disk drive.
  static bool isLocalDrivePath(const std::wstring& path);
  // Only drive paths can exist.
  static FileStat statFile(const std::wstring& path);
  // The last write of an existing file that is not a directory, else 0.
  static std::uint64_t fileLastWrite(const std::wstring& path);
};

// How process facts are read from the system; each may be missing (empty, 0).
struct ProcessFactSource {
  std::function<std::wstring(std::uint32_t pid)> imagePath;
  std::function<std::uint32_t(std::uint32_t pid)> parentPid;
  std::function<std::uint64_t(std::uint32_t pid)> createTime;
  // The real system calls of the process engine.
  static ProcessFactSource system();
};

// One live change as the writer records see it.
struct WriterChange {
  std::wstring pathKey;     // lower-cased path
  std::wstring oldPathKey;  // a Renamed's previous key, else empty
  std::uint32_t pid = 0;
  bool certain = false;
  bool deleted = false;
};

// The writer and process records. They live under the monitor's lock: the members marked "lock
// held" expect the caller to hold it, the others take it themselves.
class WriterRecords {
 public:
  static constexpr std::uint64_t kOneDay = 864000000000ull;
  static constexpr std::uint64_t kTenMinutes = 6000000000ull;

  WriterRecords(std::mutex& monitorLock, ProcessFactSource facts,
                std::function<std::uint64_t()> clock = nullptr);

  // Lock held. The cached facts of a pid; on a miss the unknown marker ("pid <n>", nothing else
  // known), which is not cached. Nothing here queries a process: the monitor lock never waits on one.
  ProcessInfo processInfo(std::uint32_t pid) const;
  // Lock held. The facts of the pid and of every parent a session climb would visit are cached,
  // so its names and session can be filled now.
  bool factsKnownLocked(std::uint32_t pid) const;
  // Takes the lock only to look and to store. Reads the facts of the pid and of the parents a
  // session climb would visit that are not cached yet, with the lock released for each read.
  // Run by the file monitor's settle worker for the changes recorded before their facts were known.
  void resolveProcessChain(std::uint32_t pid);
  // Lock held. The writer records made while the pid's facts were unknown take them from the cache
  // (the unknown marker when they could not be read).
  void applyWriterFactsLocked(std::uint32_t pid);
  // Lock held. The pids whose writer records wait for their facts.
  std::vector<std::uint32_t> pendingWriterPidsLocked() const;
  bool writersPendingLocked() const { return !pendingWriters_.empty(); }
  // Takes the lock. A process start replaces what was cached for its pid.
  void noteProcessStart(std::uint32_t pid, std::uint32_t parentPid, const std::wstring& imagePath,
                        std::uint64_t createTime);
  // Lock held. pid 0 leaves both unchanged; pid 4 is "System" with the path left.
  void fillProcessNames(std::uint32_t pid, std::wstring& name, std::wstring& path);
  // Lock held. The session of a change made by pid.
  SessionInfo assignSession(std::uint32_t pid);

  // Lock held. A live change, before the monitor's filter.
  void noteLiveChange(const WriterChange& change);
  // Lock held. A change-journal change (no process): a deletion erases, anything else is uncertain.
  void noteJournalChange(const std::wstring& pathKey, bool deleted);
  // Lock held.
  void markWriterUncertain(const std::wstring& pathKey, bool erase);

  // Take the lock. Who changed the program file within maxAge (FILETIME units), and who surely
  // wrote it (checked against the file system). A writer whose facts are still pending has them
  // read first (on the asker's thread, without the lock).
  bool recentChangeOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& out);
  bool writerOf(const std::wstring& path, std::uint64_t maxAge, WriterInfo& out);

 private:
  struct Member {
    std::uint64_t createTime = 0;
    std::uint64_t noted = 0;
  };

  std::uint64_t now() const;
  // Lock held. Caches the facts of a pid; a full cache starts again.
  void storeLocked(std::uint32_t pid, ProcessInfo info, bool replace);

  std::mutex& lock_;
  ProcessFactSource facts_;
  std::function<std::uint64_t()> clock_;
  std::unordered_map<std::uint32_t, ProcessInfo> processes_;
  std::unordered_map<std::wstring, WriterInfo> writers_;
  // Writer records waiting for their pid's facts: pid -> path keys.
  std::unordered_map<std::uint32_t, std::vector<std::wstring>> pendingWriters_;
  std::unordered_map<std::uint32_t, std::uint64_t> lastSeen_;
  std::unordered_map<std::uint32_t, Member> sessionMembers_;
};

}  // namespace corvantis
