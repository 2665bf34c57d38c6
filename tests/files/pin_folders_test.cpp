/*
 * Exercises the pin folder helpers, the ticket queue of PinFolders and its archive step, with real
 * files in a temporary folder and a fake host for the monitor. A ticket goes from queuePinLocked
 * through the worker to a stored link path, which takePinPathLocked hands out. archiveFile later
 * takes a settled item, copies its content into a run folder named after time and writer, reports
 * the copy to the host and releases the link. The fixtures build on each other and share one
 * mutex: the PinFolders methods ending in Locked are called with it held, while archiveFile,
 * releasePin, retryUnpins and resetPins are called with it free.
 */
#include "files/pin_folders.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/link_reporter.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Log::instance() is shared by the whole process, so a test that expects a new line takes the
// count first and compares with that count plus one.
int countLines(const std::wstring& text) {
  int count = 0;
  for (const LogLine& line : Log::instance().snapshot()) {
    if (line.text.find(text) != std::wstring::npos) ++count;
  }
  return count;
}

// True for folders as well as files. Any failure to read the attributes counts as absent.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Skipping directories also drops the "." and ".." entries. A folder that is missing gives the
// same empty list as one without files.
std::vector<std::wstring> filesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find.valid()) return names;
  // FindFirstFileW has already filled in the first entry, so it is handled before FindNextFileW is
  // asked for another.
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(data.cFileName);
  } while (FindNextFileW(find.get(), &data));
  return names;
}

// The name is the ticket in decimal plus the lower-cased extension, if that has at most 16
// characters with its dot. The last case has a dot in the folder name only, which must not be
// taken for an extension.
TEST(PinLinkNames, NamesLinksByTicketAndExtension) {
  struct Case {
    std::uint64_t ticket;
    std::wstring path;
    std::wstring name;
  } cases[] = {
      {42, L"C:\\Users\\a\\Setup.EXE", L"42.exe"},
      {7, L"C:\\a\\b.0123456789abcdef", L"7"},  // 17 characters with the dot: left off
      {7, L"C:\\a\\b.0123456789abcde", L"7.0123456789abcde"},
      {9, L"C:\\a\\noextension", L"9"},
      {3, L"C:\\a.b\\file", L"3"},
  };
  for (const Case& c : cases) EXPECT_EQ(pinLinkName(c.ticket, c.path), c.name) << c.path;
}

// The shape is 1 to 20 digits, alone or followed by one dot and 1 to 15 further characters without
// a dot or colon. Twenty digits are enough for the largest 64-bit ticket, 18446744073709551615.
// Emptying the folder goes by this shape, so a looser rule would delete foreign files.
TEST(PinLinkNames, RecognisesOnlyTheLinkShape) {
  const std::pair<std::wstring, bool> cases[] = {
      {L"42", true},          {L"42.exe", true},           {L"7.tmp", true},
      {L"12345678901234567890", true},                     {L"123456789012345678901", false},
      {L"desktop.ini", false}, {L"12a.exe", false},        {L"", false},
      {L"1.", false},         {L"1.a.b", false},           {L"1.0123456789abcdef", false},
      {L"1.0123456789abcde", true}, {L"1.a:b", false},      {L".exe", false},
  };
  for (const auto& [name, shape] : cases) EXPECT_EQ(isPinLinkName(name), shape) << name;
}

class PinFolderTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  test::TempFolder temp{L"pin"};
  // Initialised from temp, so it has to be declared after it.
  std::wstring pins = temp.child(L"pins");
  // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
  // folder.
  void SetUp() override { ASSERT_TRUE(createFolders(pins)); }
};

// WorkerFinishesEveryTicket looks for this same folder name in the link path it gets back.
TEST_F(PinFolderTest, TakesTheTestNameWithTheDataFolderSet) {
  EXPECT_EQ(pinFolderName(), L"$Corvantis.PinTest");
}

TEST_F(PinFolderTest, EmptyingRemovesOnlyPinLinks) {
  for (const wchar_t* name : {L"42", L"42.exe", L"7.tmp", L"desktop.ini", L"12a.exe"}) {
    ASSERT_TRUE(test::writeFileBytes(pins + L"\\" + name, "x"));
  }
  // "5" has the shape of a link name but is a folder, so it must outlast the emptying and stay out
  // of the count.
  ASSERT_TRUE(createFolders(pins + L"\\5"));
  std::wstring reason;
  // Of the five files, 42, 42.exe and 7.tmp have the link shape, which gives 3; desktop.ini and
  // 12a.exe do not.
  EXPECT_EQ(emptyPinFolder(pins, false, reason), 3) << reason;
  EXPECT_FALSE(exists(pins + L"\\42"));
  EXPECT_FALSE(exists(pins + L"\\42.exe"));
  EXPECT_FALSE(exists(pins + L"\\7.tmp"));
  EXPECT_TRUE(exists(pins + L"\\desktop.ini"));
  EXPECT_TRUE(exists(pins + L"\\12a.exe"));
  EXPECT_TRUE(exists(pins + L"\\5"));

  // A folder that can't be listed gives -1 and a reason, which keeps it apart from 0 for a folder
  // with nothing to remove.
  EXPECT_EQ(emptyPinFolder(temp.child(L"absent"), false, reason), -1);
  EXPECT_FALSE(reason.empty());
}

TEST_F(PinFolderTest, LinksAFileAndReplacesAStaleLink) {
  const std::wstring file = temp.child(L"Dropped.EXE");
  ASSERT_TRUE(test::writeFileBytes(file, "payload"));
  // The link is a hard link, a second name for the same data. The file system frees the data only
  // when the last name goes, which is why the content outlives the deletion below.
  const std::wstring link = makePinLink(pins, file, 1);
  ASSERT_EQ(link, pins + L"\\1.exe");
  EXPECT_EQ(test::readFileBytes(link), "payload");
  // The file is deleted by its writer: the link keeps the content.
  ASSERT_TRUE(DeleteFileW(file.c_str()));
  EXPECT_EQ(test::readFileBytes(link), "payload");

  // A link of the same name from an earlier run gives way.
  const std::wstring second = temp.child(L"other.exe");
  ASSERT_TRUE(test::writeFileBytes(second, "second"));
  // Ticket 1 and the extension .exe again give 1.exe, so this call meets the link made above and
  // has to replace it.
  EXPECT_EQ(makePinLink(pins, second, 1), link);
  EXPECT_EQ(test::readFileBytes(link), "second");

  // Both failures give an empty path: first a source file that does not exist, then a pin folder
  // that does not exist.
  EXPECT_EQ(makePinLink(pins, temp.child(L"missing.exe"), 2), L"");
  EXPECT_EQ(makePinLink(temp.child(L"nofolder"), second, 3), L"");
}

TEST_F(PinFolderTest, DeletesLinksAndCountsGoneOnesAsDeleted) {
  const std::wstring link = pins + L"\\4.dll";
  ASSERT_TRUE(test::writeFileBytes(link, "x"));
  // A read-only link needs the extended disposition, which Wine lacks; a plain one is enough here.
  EXPECT_TRUE(deleteLink(link));
  EXPECT_FALSE(exists(link));
  // A link that is already gone, or whose whole folder is gone, counts as deleted. Otherwise
  // releasePin would keep retrying a removal that has nothing left to remove.
  EXPECT_TRUE(deleteLink(link));
  EXPECT_TRUE(deleteLink(temp.child(L"nofolder\\4.dll")));
  // The retry test uses this refusal to get a removal that fails each time.
  EXPECT_FALSE(deleteLink(pins)) << "a folder is no link";
}

// The monitor side of the pins.
class FakePinHost : public PinHost {
 public:
  bool tracing = true;
  int wakes = 0;
  int clears = 0;
  // Requeuing and asking read the same map, so a record put back once is then reported as present.
  // The second archiveFile call in the deferral test depends on that.
  std::map<std::wstring, SettleRecord> records;
  // Archived copy by event id. A missing id is how the tests see that nothing was archived for
  // that event.
  std::map<std::uint64_t, std::wstring> copies;

  bool kernelTracingActiveLocked() const override { return tracing; }
  void pinAttemptDone() override { ++wakes; }
  void clearPinTicketsLocked() override { ++clears; }
  bool hasSettleRecordLocked(const std::wstring& key) const override { return records.count(key) != 0; }
  void requeueSettleRecordLocked(const std::wstring& key, const SettleRecord& record) override { records[key] = record; }
  bool setArchivedCopyLocked(std::uint64_t eventId, const std::wstring& copy) override {
    copies[eventId] = copy;
    return true;
  }
};

class PinTicketTest : public PinFolderTest {
 protected:
  std::mutex lock;
  FakePinHost host;
  // Holds references to lock and host, so it is declared after them: it is built last and
  // destroyed first.
  PinFolders pinsOf{lock, host, {}, [] { return false; }};
};

TEST_F(PinTicketTest, HandsOutTicketsOnlyWhileTheKernelTraceRuns) {
  // No worker is started here, so the mutex can be held for the whole test, and
  // restorePinPathLocked stands in for the worker's results.
  std::lock_guard<std::mutex> guard(lock);
  SettleRecord record;
  record.path = temp.child(L"a.exe");
  host.tracing = false;
  pinsOf.queuePinLocked(record);
  // Ticket 0 means that no pin was asked for, so the record has nothing to wait for and is ready
  // at once.
  EXPECT_EQ(record.pinTicket, 0u);
  EXPECT_TRUE(pinsOf.pinReadyLocked(record));

  host.tracing = true;
  pinsOf.queuePinLocked(record);
  EXPECT_EQ(record.pinTicket, 1u);
  pinsOf.queuePinLocked(record);  // already holds one
  EXPECT_EQ(record.pinTicket, 1u);
  EXPECT_EQ(pinsOf.queueLengthLocked(), 1u);
  // The ticket is queued but has no result yet, so the record must wait.
  EXPECT_FALSE(pinsOf.pinReadyLocked(record));

  SettleRecord other;
  // Numbers go up by one from 1, and a record without a path gets its ticket too.
  pinsOf.queuePinLocked(other);
  EXPECT_EQ(other.pinTicket, 2u);

  pinsOf.restorePinPathLocked(1, L"C:\\x\\1.exe");
  EXPECT_TRUE(pinsOf.pinReadyLocked(record));
  // Taking the path removes it from PinFolders, so the ticket counts as unfinished again until a
  // path is put back.
  EXPECT_EQ(pinsOf.takePinPathLocked(1), L"C:\\x\\1.exe");
  EXPECT_FALSE(pinsOf.pinReadyLocked(record));

  // A dropped record's link joins the retries; a failed pin has none to retry.
  pinsOf.restorePinPathLocked(1, L"C:\\x\\1.exe");
  // An empty path is the result of a pin that failed. It finishes the ticket but leaves no link to
  // delete, so of the two drops below only ticket 1 adds a retry.
  pinsOf.restorePinPathLocked(2, L"");
  pinsOf.dropPinLocked(1);
  pinsOf.dropPinLocked(2);
  EXPECT_EQ(pinsOf.retryCountLocked(), 1u);
}

TEST_F(PinTicketTest, RetriesFailedRemovalsUntilReset) {
  const std::wstring gone = pins + L"\\8.exe";
  pinsOf.releasePin(gone);  // already gone: nothing to retry
  // A folder takes the place of a link here: deleteLink refuses folders, so this removal can't
  // succeed.
  const std::wstring stuck = temp.child(L"stuck");
  ASSERT_TRUE(createFolders(stuck));
  pinsOf.releasePin(stuck);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(pinsOf.retryCountLocked(), 1u);
  }
  // The retry fails again; the entry must neither be lost nor be added a second time, so the count
  // stays 1.
  pinsOf.retryUnpins();
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(pinsOf.retryCountLocked(), 1u);
  }
  // Resetting forgets the pending removal although the folder is still there, and tells the host
  // once to clear its tickets.
  pinsOf.resetPins();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(pinsOf.retryCountLocked(), 0u);
  EXPECT_EQ(host.clears, 1);
}

TEST_F(PinTicketTest, WorkerFinishesEveryTicket) {
  const std::wstring file = temp.child(L"w.exe");
  ASSERT_TRUE(test::writeFileBytes(file, "w"));
  SettleRecord record;
  record.path = file;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Queued before the worker starts, so the worker must pick up what is already waiting and not
    // just later arrivals.
    pinsOf.queuePinLocked(record);
  }
  ASSERT_TRUE(pinsOf.start());
  bool ready = false;
  // Polls for about 2 s at most, 200 rounds of 10 ms. The sleep comes before the lock is taken, so
  // the worker can get the mutex in between.
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> guard(lock);
    ready = pinsOf.pinReadyLocked(record);
  }
  // Stopped before the assertion, so a failure that leaves the test early doesn't leave the worker
  // running.
  pinsOf.stop();
  ASSERT_TRUE(ready);
  std::wstring link;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The path may be empty: a failed pin finishes its ticket as well, so readiness alone does not
    // promise a link.
    link = pinsOf.takePinPathLocked(record.pinTicket);
    EXPECT_EQ(host.wakes, 1);
  }
  // The volume may take no pin folder (no hard links): then the file is read from its own path.
  if (!link.empty()) {
    EXPECT_NE(link.find(L"\\$Corvantis.PinTest\\1.exe"), std::wstring::npos) << link;
    EXPECT_EQ(test::readFileBytes(link), "w");
    pinsOf.releasePin(link);
    EXPECT_FALSE(exists(link));
  }
  const std::wstring folder = prepareDriveFolder(file);
  // RemoveDirectoryW deletes only an empty folder, so one that still holds links stays. The result
  // is ignored because this merely tidies up.
  if (!folder.empty()) RemoveDirectoryW(folder.c_str());
}

class FileArchiveTest : public PinTicketTest {
 protected:
  std::wstring archive = temp.child(L"archive");
  std::wstring files = Archive::filesFolder(archive);
  // One fixed file time for the items, in units of 100 ns, so that items of one writer share a run
  // folder and the expected names can be computed.
  std::uint64_t made = 133500000000000000ull;

  void SetUp() override {
    PinTicketTest::SetUp();
    PinArchiveOptions options;
    options.archiveFolder = archive;
    // Lower case with a closing backslash: as a prefix, this covers what lies in the folder but
    // not a sibling whose name merely begins the same.
    options.neverArchived = {toLower(temp.child(L"never")) + L"\\"};
    std::lock_guard<std::mutex> guard(lock);
    pinsOf.setOptionsLocked(options);
  }

  void setOptions(bool filtered, bool protect) {
    // Starts from fresh options, so the neverArchived entry from SetUp does not carry over.
    PinArchiveOptions options;
    options.archiveFolder = archive;
    options.filteredTrace = filtered;
    options.protectFolders = protect;
    std::lock_guard<std::mutex> guard(lock);
    pinsOf.setOptionsLocked(options);
  }

  // A settled candidate written by `writer`, with its pin link in the pin folder.
  SettledFile item(const std::wstring& name, const std::string& bytes, std::uint64_t id,
                   const std::wstring& writer = L"dropper.exe") {
    SettledFile file;
    file.path = temp.child(name);
    test::writeFileBytes(file.path, bytes);
    file.eventId = id;
    file.archiveCandidate = true;
    file.pid = 1234;
    file.writer = writer;
    file.made = made;
    // The pin is a separate file with the same bytes, not a real hard link. Its name comes from
    // the event id, so two items in one test need different ids.
    file.pinPath = pins + L"\\" + std::to_wstring(id) + L".pin";
    test::writeFileBytes(file.pinPath, bytes);
    file.readPath = file.pinPath;
    file.hashes = hashFileAtPath(file.path);
    // With the signature marked as read, the archive step goes by the status given here. A test
    // that wants the reader considered sets this back to false.
    file.signatureRead = true;
    file.signature.status = SignatureStatus::Unsigned;
    return file;
  }

  std::wstring stamp() const {
    // FILETIME holds the 64-bit time as two halves: the cast keeps the low 32 bits, the shift
    // brings down the high ones.
    const FILETIME time{static_cast<DWORD>(made), static_cast<DWORD>(made >> 32)};
    return fileTimeStamp(time);
  }
  std::wstring runFolder(const std::wstring& writer) const { return files + L"\\" + stamp() + L"_" + writer; }
  std::wstring copyName(const std::wstring& name) const { return stamp() + L"_" + name; }
};

TEST_F(FileArchiveTest, CopiesEachContentOnceIntoTheWritersRunFolder) {
  const int logged = countLines(L"Archived payload.exe (written by dropper.exe) -> ");
  SettledFile first = item(L"payload.exe", "MZ content", 1);
  pinsOf.archiveFile(first);
  // Time stamp and writer name the folder, time stamp and file name the copy inside it.
  const std::wstring copy = runFolder(L"dropper.exe") + L"\\" + copyName(L"payload.exe");
  EXPECT_EQ(test::readFileBytes(copy), "MZ content");
  EXPECT_EQ(host.copies[1], copy);
  EXPECT_FALSE(exists(first.pinPath)) << "the pin is released";
  EXPECT_EQ(countLines(L"Archived payload.exe (written by dropper.exe) -> "), logged + 1);

  // The same content under another name gets the first copy, with no copy and no line.
  SettledFile same = item(L"again.dat", "MZ content", 2);
  pinsOf.archiveFile(same);
  EXPECT_EQ(host.copies[2], copy);
  EXPECT_EQ(filesIn(runFolder(L"dropper.exe")).size(), 1u);
  EXPECT_EQ(countLines(L"Archived again.dat"), 0);

  // Another content of the same writer shares the run folder; no writer name gives "unknown".
  pinsOf.archiveFile(item(L"second.js", "other content", 3));
  EXPECT_EQ(filesIn(runFolder(L"dropper.exe")).size(), 2u);
  pinsOf.archiveFile(item(L"third.js", "third content", 4, L""));
  EXPECT_EQ(filesIn(runFolder(L"unknown")).size(), 1u);
}

TEST_F(FileArchiveTest, NeverCopiesSignedContentAndRemembersIt) {
  SettledFile signedFile = item(L"signed.exe", "signed content", 1);
  // Signed content gets no copy, but its hash is remembered. The second item below has the same
  // bytes and an unread signature, so it can be turned away without reading the signature again.
  signedFile.signature.status = SignatureStatus::Signed;
  pinsOf.archiveFile(signedFile);
  EXPECT_EQ(host.copies.count(1), 0u);
  EXPECT_FALSE(exists(signedFile.pinPath));

  int reads = 0;
  // Answers Unsigned on purpose: if the reader were asked, the item would qualify for a copy and
  // the checks below would fail.
  setSignatureReader([&](const std::wstring&, HANDLE) {
    ++reads;
    return SignatureInfo{SignatureStatus::Unsigned, L"", false};
  });
  SettledFile again = item(L"copy.exe", "signed content", 2);
  again.signatureRead = false;
  pinsOf.archiveFile(again);
  // The reader refers to the local counter, so it is taken out before the test returns.
  setSignatureReader(nullptr);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(host.copies.count(2), 0u);
  EXPECT_FALSE(exists(runFolder(L"dropper.exe")));
}

TEST_F(FileArchiveTest, ReleasesThePinOfWhatIsNotArchived) {
  struct Case {
    const wchar_t* what;
    std::function<void(SettledFile&)> change;
  } cases[] = {
      {L"not a candidate", [](SettledFile& f) { f.archiveCandidate = false; }},
      {L"missing", [](SettledFile& f) { f.missing = true; }},
      {L"no hashes", [](SettledFile& f) { f.hashes = FileHashes{}; }},
      {L"never archived", [this](SettledFile& f) { f.path = temp.child(L"never\\x.exe"); }},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SettledFile file = item(L"skipped.exe", "skipped", id);
    // Each case spoils one property of an item that would otherwise be archived, so the missing
    // copy can be traced to that property.
    c.change(file);
    pinsOf.archiveFile(file);
    EXPECT_EQ(host.copies.count(id), 0u) << c.what;
    EXPECT_FALSE(exists(file.pinPath)) << c.what;
    ++id;
  }
  // Skipped items must not even create the store's folder.
  EXPECT_FALSE(exists(files));
}

TEST_F(FileArchiveTest, DefersAFileStillBeingWrittenUnderTheFilteredTrace) {
  setOptions(true, false);
  SettledFile file = item(L"open.exe", "open", 1);
  file.isProgram = true;
  file.pinTicket = 9;
  file.lastWrite = nowFileTime() - 10000000;  // 1 s ago
  pinsOf.archiveFile(file);
  const std::wstring key = toLower(file.path);
  ASSERT_EQ(host.records.count(key), 1u);
  // The item already has its hashes and signature, so it goes back without the program flag, for
  // the archive step alone.
  EXPECT_FALSE(host.records[key].isProgram);
  EXPECT_TRUE(exists(file.pinPath)) << "the pin is kept";
  {
    std::lock_guard<std::mutex> guard(lock);
    // The link goes back under its ticket, where the next settling finds it.
    EXPECT_EQ(pinsOf.takePinPathLocked(9), file.pinPath);
  }
  EXPECT_EQ(host.copies.count(1), 0u);

  // A newer change has its own record: this one is dropped, the newer one archives.
  pinsOf.archiveFile(file);
  EXPECT_FALSE(exists(file.pinPath));
  EXPECT_EQ(host.copies.count(1), 0u);

  // Without the filtered trace it is archived at its first settle.
  setOptions(false, false);
  // Without this, the record left from the first half would make the final emptiness check fail.
  host.records.clear();
  SettledFile plain = item(L"open.exe", "open", 2);
  plain.lastWrite = nowFileTime();
  pinsOf.archiveFile(plain);
  EXPECT_TRUE(host.records.empty());
  EXPECT_EQ(host.copies.count(2), 1u);
}

TEST_F(FileArchiveTest, ProtectsTheStoreFoldersInTheService) {
  setOptions(false, true);
  std::vector<std::wstring> protectedFolders;
  bool answer = false;
  // The protector gets an open handle, and its answer decides whether the folder may be used. The
  // path is read back from the handle to see which folder was meant.
  test_seams::setArchiveFolderProtector([&](HANDLE folder) {
    protectedFolders.push_back(toLower(finalPathOfHandle(folder)));
    return answer;
  });
  const int refused = countLines(L"Archive: refused.exe was not copied. ");
  SettledFile first = item(L"refused.exe", "refused", 1);
  pinsOf.archiveFile(first);
  EXPECT_EQ(countLines(L"Archive: refused.exe was not copied. "), refused + 1);
  EXPECT_EQ(host.copies.count(1), 0u);
  EXPECT_FALSE(exists(first.pinPath));

  answer = true;
  protectedFolders.clear();
  pinsOf.archiveFile(item(L"kept.exe", "kept", 2));
  // Removed before the assertions, because a failed ASSERT_EQ returns at once and the protector
  // refers to locals of this test.
  test_seams::setArchiveFolderProtector(nullptr);
  EXPECT_EQ(host.copies.count(2), 1u);
  // Two folders in a fixed order: the store's files folder first, then the run folder inside it.
  ASSERT_EQ(protectedFolders.size(), 2u);
  EXPECT_NE(protectedFolders[0].find(L"\\archive\\files"), std::wstring::npos) << protectedFolders[0];
  EXPECT_NE(protectedFolders[1].find(toLower(fileNameOf(runFolder(L"dropper.exe")))), std::wstring::npos)
      << protectedFolders[1];
}

TEST_F(FileArchiveTest, FollowsNoLinkInTheStore) {
  ASSERT_TRUE(createFolders(runFolder(L"dropper.exe")));
  {
    // The fault lasts as long as this object. The first block applies it to the run folder, the
    // second to the folder above it.
    test::LinkReporter links({runFolder(L"dropper.exe")});
    const int failed = countLines(L"Could not archive linked.exe (error ");
    pinsOf.archiveFile(item(L"linked.exe", "linked", 1));
    EXPECT_EQ(countLines(L"Could not archive linked.exe (error "), failed + 1);
  }
  EXPECT_EQ(host.copies.count(1), 0u);
  EXPECT_TRUE(filesIn(runFolder(L"dropper.exe")).empty());
  {
    test::LinkReporter links({files});
    pinsOf.archiveFile(item(L"linked2.exe", "linked", 2));
  }
  EXPECT_EQ(host.copies.count(2), 0u);
  // The reservation was given back: the content is archived once the store is sound.
  pinsOf.archiveFile(item(L"linked3.exe", "linked", 3));
  EXPECT_EQ(host.copies.count(3), 1u);
}

}  // namespace
}  // namespace corvantis
