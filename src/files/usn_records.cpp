/*
 * Turns the raw records of an NTFS change journal into file changes with full paths. readRecords
 * reads buffers from the volume's position, parseJournalBuffer cuts them into records, and
 * processBatch learns folder names before recordToChange resolves a file's parent folder and hands
 * a change to the target. When a read fails, recoverVolume reopens the volume or moves the
 * position so that reading can go on. What must outlast one buffer, namely the position, name
 * caches, old names of renames and records waiting for a second try, lives in the JournalVolume
 * the caller passes in.
 */
#include "files/usn_records.h"

#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr std::size_t kRecordHeader = offsetof(USN_RECORD, FileName);  // 60
static_assert(kRecordHeader == 60, "USN_RECORD_V2 header is 60 bytes");

// The reasons that make a closing record a change: data overwrite, extend, truncation, create,
// delete, new name.
constexpr DWORD kChangeAtClose = 0x2307;

// Copies the value out because fields in the byte buffer need not be aligned for T; the caller
// checks that the bytes are there.
template <typename T>
T readAt(const unsigned char* data, std::size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

// Not declared by every toolchain's headers.
constexpr DWORD kErrorNoSuchDevice = 433;

// Errors that mean the volume itself went away.
bool volumeGone(DWORD error) {
  switch (error) {
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case kErrorNoSuchDevice:
    case ERROR_FILE_INVALID:
    case ERROR_DEVICE_REMOVED:
      return true;
    default:
      return false;
  }
}

std::wstring driveText(const JournalVolume& volume) {
  return std::wstring(1, volume.letter) + L":";
}

// GetFinalPathNameByHandleW's form without the \\?\ prefix and without one trailing backslash, so
// that the root of drive C reads "C:".
std::wstring plainFinalPath(std::wstring path) {
  // For example "\\?\C:\" becomes "C:", and "\\?\C:\Data" becomes "C:\Data", so callers can always
  // append a backslash and a name.
  if (path.size() > 3 && path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// Size and alignment are equal, so an array of these is one gapless byte buffer that starts on a
// 32-byte boundary.
struct alignas(32) BufferBlock {
  unsigned char bytes[32];
};

}  // namespace

// The leading 8 bytes hold the USN for the following read, and the records come after them. When a
// limit ends the parse early, next goes back to the record that was not taken, so it is read again
// later, while firstUsn keeps the value from the header.
JournalBuffer parseJournalBuffer(const unsigned char* data, std::size_t size, std::int64_t stopUsn,
                                 std::uint64_t timeLimit) {
  JournalBuffer buffer;
  if (size < 8) return buffer;
  buffer.firstUsn = readAt<std::int64_t>(data, 0);
  buffer.next = buffer.firstUsn;
  std::size_t offset = 8;
  // The subtraction cannot wrap, since a record longer than the bytes left ends the loop before
  // offset is moved.
  while (size - offset >= 8) {
    const unsigned char* record = data + offset;
    std::size_t left = size - offset;
    DWORD length = readAt<DWORD>(record, offsetof(USN_RECORD, RecordLength));
    // A zero length would never advance, and the version fields read next need the first 8 bytes
    // of the record.
    if (length < 8 || length > left) break;
    WORD major = readAt<WORD>(record, offsetof(USN_RECORD, MajorVersion));
    // Records of other versions have another layout; they are stepped over by their length.
    if (major == 2 && length >= kRecordHeader) {
      std::int64_t usn = readAt<std::int64_t>(record, offsetof(USN_RECORD, Usn));
      std::int64_t timeStamp = readAt<std::int64_t>(record, offsetof(USN_RECORD, TimeStamp));
      if (stopUsn != 0 && usn >= stopUsn) {
        buffer.stopReached = true;
        buffer.next = usn;
        break;
      }
      // The sign is tested before the cast, because a negative time would turn into a huge
      // unsigned one and end the parse.
      if (timeLimit != 0 && timeStamp > 0 && static_cast<std::uint64_t>(timeStamp) > timeLimit) {
        buffer.tooNew = true;
        buffer.next = usn;
        break;
      }
      WORD nameLength = readAt<WORD>(record, offsetof(USN_RECORD, FileNameLength));
      WORD nameOffset = readAt<WORD>(record, offsetof(USN_RECORD, FileNameOffset));
      // The offset is tested before it is subtracted, or the unsigned difference would wrap. With
      // length 80 and offset 60, a name may take 20 bytes, which is 10 characters.
      if (nameOffset >= kRecordHeader && nameOffset <= length && nameLength <= length - nameOffset) {
        JournalRecord taken;
        taken.usn = usn;
        taken.fileRef = readAt<std::uint64_t>(record, offsetof(USN_RECORD, FileReferenceNumber));
        taken.parentRef = readAt<std::uint64_t>(record, offsetof(USN_RECORD, ParentFileReferenceNumber));
        taken.reason = readAt<DWORD>(record, offsetof(USN_RECORD, Reason));
        taken.attributes = readAt<DWORD>(record, offsetof(USN_RECORD, FileAttributes));
        taken.timeStamp = timeStamp;
        // The journal gives the name's length in bytes and without a terminating null.
        taken.name.resize(nameLength / 2);
        if (!taken.name.empty()) std::memcpy(taken.name.data(), record + nameOffset, taken.name.size() * 2);
        buffer.records.push_back(std::move(taken));
      }
    }
    offset += length;
  }
  return buffer;
}

bool extensionWanted(bool recording, bool allExtensions, const std::set<std::wstring>& extensions,
                     const std::wstring& name) {
  if (!recording) return false;
  if (allExtensions) return true;
  // The dot stays in the looked-up text: "Setup.EXE" is searched as ".exe", so the set must hold
  // lower-case entries with their dot. A name without a dot is not wanted.
  std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  return extensions.count(toLower(name.substr(dot))) != 0;
}

JournalVolumeReader::JournalVolumeReader(JournalDevice& device, HANDLE stopEvent, ExtensionTest wantedExtension)
    : device_(device), stopEvent_(stopEvent), wantedExtension_(std::move(wantedExtension)) {}

bool JournalVolumeReader::wantedExtension(const std::wstring& name) const {
  return wantedExtension_ && wantedExtension_(name);
}

// Returns {0, 0} unless a record newer than timeLimit ended the reading; then the pair holds that
// record's USN and the USN that follows the whole buffer. Progress itself is kept in
// volume.position.
std::pair<std::int64_t, std::int64_t> JournalVolumeReader::readRecords(JournalVolume& volume, std::int64_t stopUsn,
                                                                       std::uint64_t timeLimit, bool live,
                                                                       const JournalTarget& target) {
  std::unique_ptr<BufferBlock[]> blocks(new BufferBlock[kBufferBytes / sizeof(BufferBlock)]());
  auto* data = reinterpret_cast<unsigned char*>(blocks.get());
  std::pair<std::int64_t, std::int64_t> result{0, 0};
  int failedReads = 0;
  for (;;) {
    if (stopUsn != 0 && volume.position >= stopUsn) return result;
    // A zero wait only polls the event, so a stop takes effect between buffers and not inside a
    // batch.
    if (stopEvent_ != nullptr && WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return result;

    ReadUsnJournalDataV0 request;
    request.startUsn = volume.position;
    request.reasonMask = 0xFFFFFFFF;
    request.usnJournalId = volume.journalId;
    DWORD returned = 0;
    DWORD error = 0;
    if (!device_.readJournal(volume.handle.get(), request, data, static_cast<DWORD>(kBufferBytes), returned, error)) {
      ++failedReads;
      // Failures are counted over the whole call, so the third one returns even if recovery
      // worked, which keeps a failing volume from holding the loop.
      if (recoverVolume(volume, error) && failedReads <= 2) continue;
      return result;
    }
    // Forgetting the error after a good read lets the same error be logged again if it returns
    // later.
    volume.lastError = 0;
    if (returned <= 8) return result;

    JournalBuffer buffer = parseJournalBuffer(data, returned, stopUsn, timeLimit);
    // The position moves only after the batch was handled. Files that could not be named are
    // copied to volume.pending, so they need not be read again.
    processBatch(volume, buffer.records, live, target);
    std::int64_t before = volume.position;
    volume.position = buffer.next;
    if (buffer.tooNew) return {buffer.next, buffer.firstUsn};
    if (buffer.stopReached) return result;
    // A journal that answers records without moving on would keep this loop busy forever.
    if (buffer.next <= before) return result;
  }
}

void JournalVolumeReader::processBatch(JournalVolume& volume, std::vector<JournalRecord>& records, bool live,
                                       const JournalTarget& target) {
  // Folders first, so a file in a folder made in the same batch can be named.
  std::vector<const JournalRecord*> files;
  for (const JournalRecord& record : records) {
    if ((record.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files.push_back(&record);
      continue;
    }
    if (volume.directoryNames.size() > kDirectoryNamesLimit) volume.directoryNames.clear();
    volume.directoryNames[record.fileRef] = {record.parentRef, record.name};
    // A renamed or deleted folder can make the cached path of anything below it wrong, so the
    // whole path cache goes.
    if ((record.reason & (USN_REASON_FILE_DELETE | USN_REASON_RENAME_NEW_NAME)) != 0) volume.paths.clear();
  }

  // Records left from the previous batch are older, so they go first. Moving them out gives each
  // exactly one more try, with the folder names of this batch now known.
  std::vector<JournalRecord> lastTries = std::move(volume.pending);
  volume.pending.clear();
  for (const JournalRecord& record : lastTries) recordToChange(volume, record, true, live, target);

  for (const JournalRecord* record : files) {
    if (!recordToChange(volume, *record, false, live, target)) volume.pending.push_back(*record);
  }
  if (volume.pending.size() > kPendingLimit) volume.pending.clear();
}

// Returns false only when the parent folder has no path yet and the record should be tried again;
// true means it is finished, whether reported, ignored or given up.
bool JournalVolumeReader::recordToChange(JournalVolume& volume, const JournalRecord& record, bool lastTry, bool live,
                                         const JournalTarget& target) {
  const DWORD reason = record.reason;
  const bool close = (reason & USN_REASON_CLOSE) != 0;
  // In live reading a write is reported before the file is closed. Reason 0x2 (extend) gives a
  // Written change at once, and the closing record 0x80000002 gives another.
  const bool openWrite =
      live && !close &&
      (reason & (USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_EXTEND | USN_REASON_DATA_TRUNCATION)) != 0 &&
      (reason & (USN_REASON_FILE_DELETE | USN_REASON_RENAME_NEW_NAME)) == 0;

  // A rename shows the old name in a record of its own before the new one. The old path is kept
  // under the file reference until a closing record picks it up.
  if ((reason & USN_REASON_RENAME_OLD_NAME) != 0) {
    if (wantedExtension(record.name)) {
      std::wstring folder = pathOfReference(volume, record.parentRef);
      if (folder.empty() && !lastTry) return false;
      if (!folder.empty()) volume.oldNames[record.fileRef] = folder + L"\\" + record.name;
    }
    if (volume.oldNames.size() > kOldNamesLimit) volume.oldNames.clear();
  }

  if (!((close && (reason & kChangeAtClose) != 0) || openWrite)) return true;

  // Open writes leave the old name alone, so that it is still there for the closing record.
  auto oldName = close ? volume.oldNames.find(record.fileRef) : volume.oldNames.end();
  const bool hasOldName = oldName != volume.oldNames.end();
  // A file renamed from a wanted extension to an unwanted one, such as "a.exe" to "a.txt" when
  // only ".exe" is wanted, is still reported thanks to its old name.
  if (!wantedExtension(record.name) && !hasOldName) return true;

  std::wstring folder = pathOfReference(volume, record.parentRef);
  // This comes before the old name is taken out, so a second try still finds it.
  if (folder.empty()) return lastTry;

  std::wstring oldPath;
  if (hasOldName) {
    oldPath = std::move(oldName->second);
    volume.oldNames.erase(oldName);
  }

  JournalChange change;
  // Reasons add up until the file is closed, so the order decides: deletion wins over rename,
  // rename over creation, creation over writing. A closing 0x80000102 (create and extend) is
  // Created.
  if ((reason & USN_REASON_FILE_DELETE) != 0) {
    change.kind = JournalChangeKind::Deleted;
  } else if ((reason & USN_REASON_RENAME_NEW_NAME) != 0) {
    change.kind = JournalChangeKind::Renamed;
  } else if ((reason & USN_REASON_FILE_CREATE) != 0) {
    change.kind = JournalChangeKind::Created;
  } else {
    change.kind = JournalChangeKind::Written;
  }
  change.path = folder + L"\\" + record.name;
  if (change.kind == JournalChangeKind::Renamed) change.oldPath = std::move(oldPath);
  change.time = static_cast<std::uint64_t>(record.timeStamp);
  if (target) target(std::move(change));
  return true;
}

// Gives the folder's path from the cache, then from the volume, then from recorded names, or an
// empty string. If reference 7 is "Temp" under 5 and 5 resolves to "C:", the result is "C:\Temp".
// The depth limit ends chains that are too long or circular.
std::wstring JournalVolumeReader::pathOfReference(JournalVolume& volume, std::uint64_t reference, int depth) {
  auto cached = volume.paths.find(reference);
  if (cached != volume.paths.end()) return cached->second;

  std::wstring path = device_.finalPathOfReference(volume.handle.get(), reference);
  if (!path.empty()) {
    path = plainFinalPath(std::move(path));
  } else {
    // The folder is gone or cannot be opened: build its path from the names the journal showed.
    auto directory = volume.directoryNames.find(reference);
    if (directory != volume.directoryNames.end() && depth < kMaxDepth) {
      std::wstring name = directory->second.second;
      std::wstring parent = pathOfReference(volume, directory->second.first, depth + 1);
      if (!parent.empty()) path = parent + L"\\" + name;
    }
  }

  if (volume.paths.size() > kPathsLimit) volume.paths.clear();
  // Failures are not cached, so a later try can succeed once the folder's name is known.
  if (!path.empty()) volume.paths[reference] = path;
  return path;
}

// Called whenever the position jumps or the journal changes, as names and waiting records from
// before no longer fit. The caller sets position and journal id itself.
void JournalVolumeReader::resetVolumeCaches(JournalVolume& volume) {
  volume.directoryNames.clear();
  volume.paths.clear();
  volume.oldNames.clear();
  volume.pending.clear();
  volume.tooNewUsn = 0;
  volume.tooNewNextUsn = 0;
  volume.tooNewSince = 0;
}

// Returns true when reading can be tried again at once, possibly from a changed position, and
// false when the caller has to wait.
bool JournalVolumeReader::recoverVolume(JournalVolume& volume, DWORD readError) {
  UsnJournalDataV0 journal;
  DWORD queryError = 0;
  const bool queried = device_.queryJournal(volume.handle.get(), journal, queryError);

  if (volumeGone(readError) || (!queried && volumeGone(queryError))) {
    volume.handle.reset();
    DWORD openError = 0;
    volume.handle = device_.openVolume(volume.letter, openError);
    // An error is logged once until it changes or a read succeeds, so repeated tries do not fill
    // the log.
    if (readError != volume.lastError) {
      volume.lastError = readError;
      std::wstring line = L"Files: the volume " + driveText(volume) +
                          L" went away under the change journal (error " + std::to_wstring(readError) + L"); ";
      if (!volume.handle) {
        line += L"it cannot be opened yet (error " + std::to_wstring(openError) + L"), tried again every 2 s";
      } else {
        line += L"opened again";
      }
      Log::instance().write(Level::Warning, line);
    }
    if (!volume.handle) return false;
    DWORD serial = 0;
    UsnJournalDataV0 fresh;
    DWORD freshError = 0;
    // Another serial means another volume now has this letter: reading starts at the end of its
    // journal, so its older records are not reported. With the same serial, the position and
    // caches stay and reading resumes where it stopped.
    if (device_.volumeSerial(volume.letter, serial) && serial != volume.serial &&
        device_.queryJournal(volume.handle.get(), fresh, freshError)) {
      volume.serial = serial;
      volume.journalId = fresh.usnJournalId;
      volume.position = fresh.nextUsn;
      resetVolumeCaches(volume);
    }
    return true;
  }

  if (queried) {
    if (journal.usnJournalId != volume.journalId) {
      volume.journalId = journal.usnJournalId;
      volume.position = journal.firstUsn;
      resetVolumeCaches(volume);
      Log::instance().write(Level::Warning, L"Files: the change journal of " + driveText(volume) +
                                                L" was made anew; it is read from its start (changes in between "
                                                L"are not recovered)");
      return true;
    }
    if (readError == ERROR_JOURNAL_ENTRY_DELETED || volume.position < journal.firstUsn) {
      volume.position = journal.firstUsn;
      resetVolumeCaches(volume);
      Log::instance().write(Level::Warning, L"Files: older records had left the change journal of " +
                                                driveText(volume) + L"; reading goes on at its first record");
      return true;
    }
    // For example, a position of 9000 in a journal whose next USN is 5000 is set back to 5000.
    if (volume.position > journal.nextUsn) {
      volume.position = journal.nextUsn;
      resetVolumeCaches(volume);
      Log::instance().write(Level::Warning, L"Files: the change journal of " + driveText(volume) +
                                                L" ends before the last record read; reading goes on at its end");
      return true;
    }
  }

  if (readError != volume.lastError) {
    volume.lastError = readError;
    Log::instance().write(Level::Warning, L"Files: the change journal of " + driveText(volume) +
                                              L" cannot be read (error " + std::to_wstring(readError) +
                                              L"); tried again every 2 s");
  }
  return false;
}

}  // namespace corvantis
