// One volume's change journal read from a position and turned into file changes with full paths:
// the records of a read, per-volume caches of folder names (so a change can be named after its
// folder was deleted), and what a failed read means (volume gone, journal made anew, records aged
// out). Everything here runs on the change-journal reader's thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "files/journal_device.h"

namespace corvantis {

// The kind of a change; the same numbers as the file monitor's change kinds.
enum class JournalChangeKind : std::int32_t {
  Created = 0,
  Written = 1,
  Renamed = 2,
  Deleted = 3,
};

// One change as the journal gives it. The catch-up fills size and sizeTime for its newest changes.
struct JournalChange {
  std::uint64_t time = 0;  // the record's time stamp, FILETIME UTC
  JournalChangeKind kind = JournalChangeKind::Created;
  std::wstring path;
  std::wstring oldPath;  // a Renamed's previous path when known, else empty
  std::uint64_t size = 0;
  std::uint64_t sizeTime = 0;
};

// Where the changes of a read go.
using JournalTarget = std::function<void(JournalChange change)>;

// One record of a read (the fields of USN_RECORD_V2 that are used).
struct JournalRecord {
  std::int64_t usn = 0;
  std::uint64_t fileRef = 0;
  std::uint64_t parentRef = 0;
  DWORD reason = 0;
  DWORD attributes = 0;
  std::int64_t timeStamp = 0;
  std::wstring name;
};

// One opened volume. Moved, never shared.
struct JournalVolume {
  wchar_t letter = 0;
  Handle handle;
  DWORD serial = 0;
  std::uint64_t journalId = 0;
  std::int64_t position = 0;  // the next USN to read
  std::int64_t end = 0;       // NextUsn when opened; the catch-up reads up to it
  bool agedOut = false;       // the saved position had left the journal when opened
  DWORD lastError = 0;        // the read error last logged; 0 after every good read
  // Clock check of the polling: the first record met that was dated after the limit.
  std::int64_t tooNewUsn = 0;
  std::int64_t tooNewNextUsn = 0;
  std::uint64_t tooNewSince = 0;
  bool clockWarned = false;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::wstring>> directoryNames;  // ref -> (parent, name)
  std::unordered_map<std::uint64_t, std::wstring> paths;     // ref -> full path
  std::unordered_map<std::uint64_t, std::wstring> oldNames;  // ref -> full old path of a rename begun
  std::vector<JournalRecord> pending;                        // files whose folder had no name yet
};

// What one buffer of a read held.
struct JournalBuffer {
  std::int64_t next = 0;       // the USN to go on from
  bool stopReached = false;    // a record at or beyond the stop USN
  bool tooNew = false;         // a record dated after the time limit
  std::int64_t firstUsn = 0;   // the buffer's first 8 bytes
  std::vector<JournalRecord> records;
};

// Parses the output of one journal read of `size` bytes (more than 8). Records of another major
// version, or whose name does not fit, are passed over; a bad record length ends the parsing.
JournalBuffer parseJournalBuffer(const unsigned char* data, std::size_t size, std::int64_t stopUsn,
                                 std::uint64_t timeLimit);

// The extension test of the file monitor's options, for a file name: recording off gives false,
// all extensions true, otherwise the lower-cased text from the last "." must be one of the
// (lower-case, dotted) extensions. The monitor calls it under its own lock.
bool extensionWanted(bool recording, bool allExtensions, const std::set<std::wstring>& extensions,
                     const std::wstring& name);

// Reads volumes' journals. Holds no lock; the extension test takes the monitor's lock itself.
class JournalVolumeReader {
 public:
  using ExtensionTest = std::function<bool(const std::wstring& name)>;

  static constexpr std::size_t kBufferBytes = 262144;
  static constexpr std::size_t kDirectoryNamesLimit = 200000;
  static constexpr std::size_t kPathsLimit = 100000;
  static constexpr std::size_t kOldNamesLimit = 10000;
  static constexpr std::size_t kPendingLimit = 20000;
  static constexpr int kMaxDepth = 64;

  // stopEvent: a manual-reset event tested before every read (may be null).
  JournalVolumeReader(JournalDevice& device, HANDLE stopEvent, ExtensionTest wantedExtension);

  // Reads from the volume's position on, up to stopUsn (0: none), leaving records dated after
  // timeLimit (0: none) for later, and advances the position. Returns (0, 0), or the USN of the
  // first record that was too new and the next USN of the read that met it.
  std::pair<std::int64_t, std::int64_t> readRecords(JournalVolume& volume, std::int64_t stopUsn,
                                                    std::uint64_t timeLimit, bool live,
                                                    const JournalTarget& target);
  // Decides whether one file record becomes a change and hands it over; false only when its folder
  // has no name yet and this is not its last try.
  bool recordToChange(JournalVolume& volume, const JournalRecord& record, bool lastTry, bool live,
                      const JournalTarget& target);
  // The full path of a file or folder, or empty. Callers pass depth 0.
  std::wstring pathOfReference(JournalVolume& volume, std::uint64_t reference, int depth = 0);
  bool wantedExtension(const std::wstring& name) const;
  // After a failed read: true means read again at once.
  bool recoverVolume(JournalVolume& volume, DWORD readError);
  static void resetVolumeCaches(JournalVolume& volume);

  JournalDevice& device() { return device_; }

 private:
  void processBatch(JournalVolume& volume, std::vector<JournalRecord>& records, bool live,
                    const JournalTarget& target);

  JournalDevice& device_;
  HANDLE stopEvent_;
  ExtensionTest wantedExtension_;
};

}  // namespace corvantis
