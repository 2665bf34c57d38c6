/*
 * Reads each volume's change journal on one thread and passes the changes on to a JournalMonitor.
 * loadVolumes picks a start position per volume from journal.ini, catchUp gathers the backlog in a
 * CatchUpList and hands it over as one batch, and pollPass then follows the journals until the
 * stop event is set. The volumes' positions are the shared state: the reader thread moves them,
 * and stop joins that thread before it saves them and closes the handles. A position is saved
 * together with its journal's id, because it means nothing in another journal.
 */
#include "files/change_journal.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Names a volume's ini section by its serial as eight hex digits, zero-padded: 0x1A2B gives
// "00001A2B". loadVolumes and savePositions must build the same name, or saved positions are not
// found again.
std::wstring sectionOf(DWORD serial) {
  wchar_t buffer[48] = {};
  formatShort(buffer, L"%08X", static_cast<unsigned>(serial));
  return buffer;
}

// A saved value: 32 characters at most, base 10; missing or unparsable text reads as 0.
std::wstring savedText(const std::wstring& section, const wchar_t* key, const std::wstring& file) {
  wchar_t buffer[32] = {};
  GetPrivateProfileStringW(section.c_str(), key, L"", buffer, 32, file.c_str());
  return buffer;
}

std::uint64_t savedUnsigned(const std::wstring& section, const wchar_t* key, const std::wstring& file) {
  std::wstring text = savedText(section, key, file);
  // wcstoull accepts a leading minus and wraps the value round, so "-1" would read as the largest
  // 64-bit number; it is refused here.
  if (text.empty() || text[0] == L'-') return 0;
  wchar_t* end = nullptr;
  errno = 0;
  unsigned long long value = std::wcstoull(text.c_str(), &end, 10);
  // Trailing characters make the whole value 0, as do overflow and text without digits;
  // loadVolumes takes a position of 0 as none saved.
  return (errno != 0 || end == text.c_str() || *end != 0) ? 0 : value;
}

std::int64_t savedSigned(const std::wstring& section, const wchar_t* key, const std::wstring& file) {
  std::wstring text = savedText(section, key, file);
  if (text.empty()) return 0;
  wchar_t* end = nullptr;
  errno = 0;
  long long value = std::wcstoll(text.c_str(), &end, 10);
  return (errno != 0 || end == text.c_str() || *end != 0) ? 0 : value;
}

}  // namespace

// Orders by journal time, then by arrival number, so that changes with equal times still have one
// definite order and come out in the order they were read.
bool CatchUpList::newer(const Entry& a, const Entry& b) {
  if (a.second.time != b.second.time) return a.second.time > b.second.time;
  return a.first > b.first;
}

void CatchUpList::add(JournalChange change) {
  Entry entry{nextArrival_++, std::move(change)};
  // With `newer` as the order the heap's top is the oldest change.
  if (entries_.size() < limit_) {
    entries_.push_back(std::move(entry));
    std::push_heap(entries_.begin(), entries_.end(), newer);
    return;
  }
  // Counts a change lost either way: the newcomer or the one it displaces. With a limit of 2 and
  // times 10 and 20 held, 15 replaces 10 and then 5 is turned away, so dropped_ ends at 2.
  ++dropped_;
  // The empty test matters for a limit of 0, where the heap has no front to compare with.
  if (entries_.empty() || !newer(entry, entries_.front())) return;
  // pop_heap moves the oldest change to the back, where it is overwritten; push_heap then restores
  // the order for the newcomer.
  std::pop_heap(entries_.begin(), entries_.end(), newer);
  entries_.back() = std::move(entry);
  std::push_heap(entries_.begin(), entries_.end(), newer);
}

std::vector<JournalChange> CatchUpList::take() {
  // Swapping the arguments of `newer` gives oldest first. The sort breaks the heap order, which
  // does no harm because the list is emptied below; dropped_ is kept, as catchUp reads it
  // afterwards.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return newer(b, a); });
  std::vector<JournalChange> changes;
  changes.reserve(entries_.size());
  for (Entry& entry : entries_) changes.push_back(std::move(entry.second));
  entries_.clear();
  return changes;
}

// The members are built in declaration order, so device_ and stopEvent_ exist before records_ uses
// them. The event is manual-reset: once set it stays set, and every later wait on it returns at
// once.
JournalReader::JournalReader(JournalMonitor& monitor, std::unique_ptr<JournalDevice> device,
                             JournalReaderOptions options)
    : monitor_(monitor),
      device_(device ? std::move(device) : makeSystemJournalDevice()),
      options_(std::move(options)),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      records_(*device_, stopEvent_.get(),
               [this](const std::wstring& name) { return monitor_.wantedExtension(name); }) {}

JournalReader::~JournalReader() {
  stop();
}

void JournalReader::start(JournalMonitor& monitor, std::unique_ptr<JournalReader>& slot,
                          std::unique_ptr<JournalDevice> device, JournalReaderOptions options) {
  // The old reader goes first, because ending it saves its positions and the new one loads them
  // from the same ini file.
  destroy(std::move(slot));
  slot = std::make_unique<JournalReader>(monitor, std::move(device), std::move(options));
  if (!slot->openVolumes()) destroy(std::move(slot));
}

void JournalReader::stopFor(std::unique_ptr<JournalReader>& slot) {
  if (!slot) return;
  // Stops while the slot still holds the reader. The second stop inside destroy then finds no
  // thread to join and no volumes to save.
  slot->stop();
  destroy(std::move(slot));
}

void JournalReader::destroy(std::unique_ptr<JournalReader> reader) {
  if (!reader) return;
  reader->stop();
  reader.reset();  // closes the stop event
}

// The order counts: the thread moves the positions, so they are saved after the join, and saved
// before the list is emptied. An empty list skips the save, which makes repeated calls harmless.
void JournalReader::stop() {
  if (stopEvent_) SetEvent(stopEvent_.get());
  if (thread_.joinable()) thread_.join();
  if (!volumes_.empty()) savePositions();
  volumes_.clear();  // closes every volume handle
}

std::wstring JournalReader::iniPath() {
  return dataDir() + L"\\journal.ini";
}

std::uint64_t JournalReader::now() const {
  return options_.now ? options_.now() : nowFileTime();
}

std::uint64_t JournalReader::ticks() const {
  return options_.ticks ? options_.ticks() : GetTickCount64();
}

std::size_t JournalReader::loadVolumes() {
  const std::wstring file = iniPath();
  for (const JournalDrive& drive : device_->fixedNtfsDrives()) {
    DWORD error = 0;
    Handle handle = device_->openVolume(drive.letter, error);
    if (!handle) continue;
    UsnJournalDataV0 journal;
    if (!device_->queryJournal(handle.get(), journal, error)) continue;  // no active journal

    JournalVolume volume;
    volume.letter = drive.letter;
    volume.handle = std::move(handle);
    volume.serial = drive.serial;
    volume.journalId = journal.usnJournalId;
    // The end is fixed at opening, so the catch-up has a definite finish even while new records
    // keep arriving; polling takes those.
    volume.end = journal.nextUsn;
    volume.position = journal.nextUsn;

    // Without a saved position of this very journal nothing from before is read.
    const std::wstring section = sectionOf(drive.serial);
    const std::uint64_t savedJournal = savedUnsigned(section, L"Journal", file);
    const std::int64_t savedUsn = savedSigned(section, L"Usn", file);
    // With a journal spanning 1000 to 5000, a saved 3000 resumes at 3000. A saved 400 resumes at
    // 1000 and is marked aged out, since the records between are gone. A saved 6000 is ignored,
    // and reading starts at 5000.
    if (savedJournal == journal.usnJournalId && savedUsn > 0 && savedUsn < journal.nextUsn) {
      volume.position = std::max(savedUsn, journal.firstUsn);
      volume.agedOut = savedUsn < journal.firstUsn;
    }
    volumes_.push_back(std::move(volume));
  }
  return volumes_.size();
}

bool JournalReader::openVolumes() {
  if (loadVolumes() == 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void JournalReader::run() {
  if (!catchUp()) return;
  for (std::uint64_t pass = 1;; ++pass) {
    // The wait is both the pause between passes and the stop test; any result but a timeout, a
    // failed wait included, ends the thread.
    if (WaitForSingleObject(stopEvent_.get(), options_.pollMs) != WAIT_TIMEOUT) return;
    pollPass(pass);
  }
}

bool JournalReader::catchUp() {
  struct Noted {
    std::uint64_t journalId;
    std::int64_t position;
  };
  std::vector<Noted> noted;
  noted.reserve(volumes_.size());
  // Remembers where each volume began, so that a catch-up cut short can put the positions back
  // before stop saves them.
  for (const JournalVolume& volume : volumes_) noted.push_back({volume.journalId, volume.position});

  CatchUpList list;
  const JournalTarget toList = [&list](JournalChange change) { list.add(std::move(change)); };
  bool agedOut = false;
  for (std::size_t i = 0; i < volumes_.size(); ++i) {
    JournalVolume& volume = volumes_[i];
    agedOut = agedOut || volume.agedOut;
    records_.readRecords(volume, volume.end, 0, false, toList);

    if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
      // Abandoned: the next start reads the same changes again.
      for (std::size_t j = 0; j <= i; ++j) {
        // A volume whose journal id changed during the read keeps its new position, because the
        // old one belongs to a journal that no longer exists.
        if (volumes_[j].journalId == noted[j].journalId) volumes_[j].position = noted[j].position;
      }
      return false;
    }
    // Short of the end means the read gave up; the records in between are skipped. A journal made
    // anew during the read keeps the position the read gave it.
    if (volume.journalId == noted[i].journalId) volume.position = std::max(volume.position, volume.end);
  }

  std::vector<JournalChange> changes = list.take();
  const std::uint64_t sizedAt = now();
  const std::size_t sized = static_cast<std::size_t>(std::min<std::uint64_t>(changes.size(), kSizedChanges));
  for (std::size_t k = 0; k < sized; ++k) {
    // Counts back from the newest change: of 50,000 changes, indexes 49,999 down to 30,000 have
    // their size read. This bounds the file system calls a long backlog can cause.
    JournalChange& change = changes[changes.size() - 1 - k];
    if (change.kind != JournalChangeKind::Deleted) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExW(change.path.c_str(), GetFileExInfoStandard, &data)) {
        change.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      }
    }
    // Set for deletions and failed reads too; their size stays as it was.
    change.sizeTime = sizedAt;
  }

  if (!changes.empty()) {
    // The count is what this catch-up added, not every while-closed event the monitor holds.
    const std::uint64_t added = monitor_.addClosedChanges(std::move(changes));
    if (added != 0) {
      std::wstring line = L"Files: " + std::to_wstring(added) + L" change(s) found from while Corvantis was closed";
      if (list.dropped() != 0) {
        line += L" (more than " + std::to_wstring(CatchUpList::kLimit) + L"; the oldest were left out)";
      }
      if (agedOut) line += L" (older ones had already left the change journal)";
      Log::instance().write(Level::Info, line);
    }
  }
  // Saved after the batch was handed over: if the program dies in between, the next start reads
  // the changes again instead of losing them.
  savePositions();
  return true;
}

void JournalReader::pollPass(std::uint64_t pass) {
  // Leaves the newest 3 s unread, so the live capture has recorded its own changes by the time the
  // monitor compares a journal record with them.
  const std::uint64_t limit = now() - kPollDelay;
  const JournalTarget toMonitor = [this](JournalChange change) {
    monitor_.addJournalChange(change.kind, change.path, change.oldPath, change.time);
  };
  for (JournalVolume& volume : volumes_) {
    const auto [tooNewUsn, nextUsn] = records_.readRecords(volume, 0, limit, true, toMonitor);
    if (tooNewUsn == 0) {
      volume.tooNewUsn = 0;
      volume.tooNewNextUsn = 0;
      volume.tooNewSince = 0;
    } else if (tooNewUsn != volume.tooNewUsn || volume.tooNewNextUsn == 0) {
      // Another record is now the first too-new one, so the journal is moving on and the wait is
      // timed afresh. With passes at 0, 2000, 4000 and 6000 ms that all meet the same record, the
      // last one passes the 5000 ms limit.
      volume.tooNewUsn = tooNewUsn;
      volume.tooNewNextUsn = nextUsn;
      volume.tooNewSince = ticks();
    } else if (ticks() - volume.tooNewSince >= kClockSetBackMs) {
      // The same record stayed too new: the clock was set back, so read what is there regardless.
      const std::int64_t stopUsn = volume.tooNewNextUsn;
      // The state is cleared before the second read, which is why its stop position was copied out
      // first.
      volume.tooNewUsn = 0;
      volume.tooNewNextUsn = 0;
      volume.tooNewSince = 0;
      if (!volume.clockWarned) {
        volume.clockWarned = true;
        Log::instance().write(Level::Warning, L"Files: the change journal of " + std::wstring(1, volume.letter) +
                                                  L": has records dated later than now (the clock was set back); "
                                                  L"they are read regardless");
      }
      // Reads without a time limit, but just up to the position noted when the record was first
      // seen too new; later records still get the usual delay.
      records_.readRecords(volume, stopUsn, 0, true, toMonitor);
    }
  }
  if (pass % kSavePasses == 0) savePositions();
}

void JournalReader::savePositions() {
  const std::wstring file = iniPath();
  for (const JournalVolume& volume : volumes_) {
    const std::wstring section = sectionOf(volume.serial);
    // Both numbers are written in decimal, the base the loader parses.
    WritePrivateProfileStringW(section.c_str(), L"Journal", std::to_wstring(volume.journalId).c_str(), file.c_str());
    WritePrivateProfileStringW(section.c_str(), L"Usn", std::to_wstring(volume.position).c_str(), file.c_str());
  }
}

}  // namespace corvantis
