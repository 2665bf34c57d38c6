// A journal device that serves records the test writes, since the platform the tests run on has
// no change journal. Volumes are opened as real event handles so the reader owns and closes them.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "core/log.h"
#include "files/journal_device.h"

namespace corvantis::test {

constexpr DWORD kCreate = USN_REASON_FILE_CREATE;
constexpr DWORD kExtend = USN_REASON_DATA_EXTEND;
constexpr DWORD kClose = USN_REASON_CLOSE;
constexpr DWORD kDelete = USN_REASON_FILE_DELETE;
constexpr DWORD kOldName = USN_REASON_RENAME_OLD_NAME;
constexpr DWORD kNewName = USN_REASON_RENAME_NEW_NAME;
constexpr std::uint64_t kRootRef = 5;  // NTFS numbers the root folder 5

struct RecordFields {
  std::uint64_t fileRef = 0;
  std::uint64_t parentRef = kRootRef;
  DWORD reason = 0;
  std::wstring name;
  std::int64_t timeStamp = 0;
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
};

// Lays a record out as the system does: its header (whose size fields the three references name),
// then the name, padded to 8 bytes.
template <typename Header>
std::vector<unsigned char> layOut(Header& header, std::size_t headerSize, const std::wstring& name,
                                  DWORD& recordLength, WORD& nameLength, WORD& nameOffset) {
  // Rounds header and name up to a multiple of 8. A V2 header takes 60 bytes, so a.exe needs 60 +
  // 10 = 70 and gets 72.
  const std::size_t length = (headerSize + name.size() * 2 + 7) / 8 * 8;
  // The three references are fields of the header itself, so they must be filled in before the
  // header is copied below.
  recordLength = static_cast<DWORD>(length);
  nameLength = static_cast<WORD>(name.size() * 2);
  nameOffset = static_cast<WORD>(headerSize);
  std::vector<unsigned char> bytes(length, 0);
  std::memcpy(bytes.data(), &header, headerSize);
  if (!name.empty()) std::memcpy(bytes.data() + headerSize, name.data(), name.size() * 2);
  return bytes;
}

// A USN_RECORD_V2.
inline std::vector<unsigned char> recordV2(const RecordFields& fields, std::int64_t usn) {
  USN_RECORD record = {};
  record.MajorVersion = 2;
  record.FileReferenceNumber = fields.fileRef;
  record.ParentFileReferenceNumber = fields.parentRef;
  record.Usn = usn;
  record.TimeStamp.QuadPart = fields.timeStamp;
  record.Reason = fields.reason;
  record.FileAttributes = fields.attributes;
  // The header ends where the name begins. sizeof would also count the name's first character and
  // padding.
  return layOut(record, offsetof(USN_RECORD, FileName), fields.name, record.RecordLength, record.FileNameLength,
                record.FileNameOffset);
}

// A USN_RECORD_V3 (128-bit references), which the reader passes over.
inline std::vector<unsigned char> recordV3(const RecordFields& fields, std::int64_t usn) {
  UsnRecordV3 record = {};
  record.majorVersion = 3;
  // The 64-bit reference fills the first 8 bytes of the 128-bit one; the rest stay zero from the
  // initializer.
  std::memcpy(record.fileReferenceNumber.Identifier, &fields.fileRef, 8);
  std::memcpy(record.parentFileReferenceNumber.Identifier, &fields.parentRef, 8);
  record.usn = usn;
  record.timeStamp.QuadPart = fields.timeStamp;
  record.reason = fields.reason;
  record.fileAttributes = fields.attributes;
  return layOut(record, offsetof(UsnRecordV3, fileName), fields.name, record.recordLength, record.fileNameLength,
                record.fileNameOffset);
}

// Log lines of the process log that hold the text.
inline int logLinesWith(const std::wstring& text) {
  auto lines = Log::instance().snapshot();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const LogLine& line) { return line.text.find(text) != std::wstring::npos; }));
}

// A test sets up volumes and records through volume, append and remake, and the overrides serve
// them to the reader. An opened handle is tied to its letter in open_, which is how later calls
// find their volume.
class FakeJournalDevice : public JournalDevice {
 public:
  struct Volume {
    DWORD serial = 0;
    bool fixedNtfs = true;
    bool hasJournal = true;
    DWORD openError = 0;  // not 0: opening fails with it
    UsnJournalDataV0 journal;
    // Being sorted by USN lets a read start at the first record at or after the USN asked for.
    std::map<std::int64_t, std::vector<unsigned char>> records;  // by USN
    std::map<std::uint64_t, std::wstring> finalPaths;           // reference -> path without \\?\ prefix
    // Used up one per read, and before lastingReadError is looked at.
    std::deque<DWORD> readErrors;                                // the next reads fail with these
    DWORD lastingReadError = 0;                                  // every read fails with it
    std::size_t recordsPerRead = 1000;
  };

  // Called before every read with the volume's letter (a test may set the stop event there).
  std::function<void(wchar_t)> beforeRead;
  int reads = 0;

  // Makes the volume on first use; a serial passed for an existing one is ignored. Without a
  // serial, D gets 0x1000 + 0x44 = 0x1044. The reference stays valid when more volumes are added,
  // since map entries do not move.
  Volume& volume(wchar_t letter, DWORD serial = 0) {
    auto found = volumes_.find(letter);
    if (found != volumes_.end()) return found->second;
    order_.push_back(letter);
    Volume& made = volumes_[letter];
    made.serial = serial != 0 ? serial : 0x1000u + letter;
    made.journal.usnJournalId = 77;
    made.journal.firstUsn = 0;
    // The first record lies at 8, so no record ever has USN 0.
    made.journal.nextUsn = 8;
    made.finalPaths[kRootRef] = std::wstring(1, letter) + L":\\";
    return made;
  }

  // Appends a record at the journal's end; returns its USN.
  std::int64_t append(wchar_t letter, const RecordFields& fields, bool v3 = false) {
    // USNs grow by the record's length, like byte offsets: a.exe at 8 takes 72 bytes, so the next
    // record lies at 80.
    Volume& v = volume(letter);
    std::int64_t usn = v.journal.nextUsn;
    auto bytes = v3 ? recordV3(fields, usn) : recordV2(fields, usn);
    v.journal.nextUsn += static_cast<std::int64_t>(bytes.size());
    v.records[usn] = std::move(bytes);
    return usn;
  }

  // Makes the journal anew: new identifier, old records gone.
  void remake(wchar_t letter, std::uint64_t journalId) {
    Volume& v = volume(letter);
    v.records.clear();
    v.journal.usnJournalId = journalId;
    v.journal.firstUsn = v.journal.nextUsn;
  }

  std::vector<JournalDrive> fixedNtfsDrives() override {
    std::vector<JournalDrive> drives;
    for (wchar_t letter : order_) {
      if (volumes_[letter].fixedNtfs) drives.push_back({letter, volumes_[letter].serial});
    }
    return drives;
  }

  // The event is never signalled; it only provides a real handle that can be closed. If the system
  // reuses a closed handle's value, the assignment ties it to the new letter.
  Handle openVolume(wchar_t letter, DWORD& error) override {
    auto found = volumes_.find(letter);
    error = found == volumes_.end() ? ERROR_FILE_NOT_FOUND : found->second.openError;
    if (error != 0) return Handle();
    Handle handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    open_[handle.get()] = letter;
    return handle;
  }

  bool volumeSerial(wchar_t letter, DWORD& serial) override {
    auto found = volumes_.find(letter);
    if (found == volumes_.end()) return false;
    serial = found->second.serial;
    return true;
  }

  bool queryJournal(HANDLE handle, UsnJournalDataV0& data, DWORD& error) override {
    Volume* v = byHandle(handle);
    if (v == nullptr) {
      error = ERROR_INVALID_HANDLE;
      return false;
    }
    if (!v->hasJournal) {
      error = ERROR_JOURNAL_NOT_ACTIVE;
      return false;
    }
    data = v->journal;
    return true;
  }

  // Of the request only the journal number and the start USN are used. Forced errors come before
  // the checks on those two, so they also hit requests that would be valid.
  bool readJournal(HANDLE handle, const ReadUsnJournalDataV0& request, void* buffer, DWORD size, DWORD& returned,
                   DWORD& error) override {
    ++reads;
    returned = 0;
    Volume* v = byHandle(handle);
    // Runs ahead of the error checks, so a test sees the attempt even when the read then fails.
    if (beforeRead && v != nullptr) beforeRead(letterOf(handle));
    if (v == nullptr) {
      error = ERROR_INVALID_HANDLE;
      return false;
    }
    if (!v->readErrors.empty()) {
      error = v->readErrors.front();
      v->readErrors.pop_front();
      return false;
    }
    if (v->lastingReadError != 0) {
      error = v->lastingReadError;
      return false;
    }
    if (request.usnJournalId != v->journal.usnJournalId) {
      error = ERROR_JOURNAL_DELETE_IN_PROGRESS;
      return false;
    }
    if (request.startUsn < v->journal.firstUsn) {
      error = ERROR_JOURNAL_ENTRY_DELETED;
      return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    // The first 8 bytes are kept for the USN to go on from, as in the system's own reply. A read
    // at the end of the journal returns just those 8.
    std::size_t used = 8;
    std::size_t count = 0;
    std::int64_t next = v->journal.nextUsn;
    for (auto it = v->records.lower_bound(request.startUsn); it != v->records.end(); ++it) {
      // Stopping early makes the first record left out the place to go on from. With
      // recordsPerRead 2 and 72-byte records at 8, 80 and 152, the reply holds two and names 152.
      // If the loop runs to the end, next stays the journal's end.
      if (count == v->recordsPerRead || used + it->second.size() > size) {
        next = it->first;
        break;
      }
      std::memcpy(out + used, it->second.data(), it->second.size());
      used += it->second.size();
      ++count;
    }
    std::memcpy(out, &next, 8);
    returned = static_cast<DWORD>(used);
    return true;
  }

  std::wstring finalPathOfReference(HANDLE handle, std::uint64_t reference) override {
    Volume* v = byHandle(handle);
    if (v == nullptr) return {};
    auto found = v->finalPaths.find(reference);
    return found == v->finalPaths.end() ? std::wstring() : L"\\\\?\\" + found->second;
  }

 private:
  wchar_t letterOf(HANDLE handle) const {
    auto found = open_.find(handle);
    return found == open_.end() ? 0 : found->second;
  }
  // Entries stay in open_ after a handle is closed, so the wait with no timeout finds out whether
  // it still works. Calls through a closed handle then fail as they would on a real volume.
  Volume* byHandle(HANDLE handle) {
    wchar_t letter = letterOf(handle);
    if (letter == 0 || WaitForSingleObject(handle, 0) == WAIT_FAILED) return nullptr;  // closed
    return &volumes_[letter];
  }

  // Keeps the order in which volumes were made, which the map would lose by sorting on the letter;
  // the drives are listed in this order.
  std::vector<wchar_t> order_;
  std::map<wchar_t, Volume> volumes_;
  std::map<HANDLE, wchar_t> open_;
};

}  // namespace corvantis::test
