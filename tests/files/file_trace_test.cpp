/*
 * Drives the file trace without a live kernel session: hand-built events go into a FileTraceState,
 * and a Recorder turns every sink call it logs into one text line, so a test compares wording,
 * order and count at once. The state outlives a single event, so tests feed it sequences in which
 * an open names an object, a write marks it and a cleanup settles it. Further groups check the
 * payload and session name helpers, the record reader with its property lookups served from a map,
 * one real attempt to open a session, and the restart watchdog, whose steps are logged under a
 * lock.
 */
#include "files/file_trace.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/process_capture.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The state under test is built with this pid as its own process, so events carrying it must leave
// no line in the recorder.
constexpr std::uint32_t kOwnPid = 900;
constexpr std::uint32_t kWriter = 1234;
// Shared by the event builders, so an expected line can end in this exact value wherever the state
// passes the event time on.
constexpr std::uint64_t kTime = 133000000000000000ull;
const std::wstring kVolume = L"\\Device\\HarddiskVolume1\\";

std::wstring kernel(const std::wstring& rest) { return kVolume + rest; }
std::wstring dos(const std::wstring& rest) { return L"C:\\" + rest; }

// Everything the trace hands to its owner, as one line per call, in order.
struct Recorder {
  // One vector for all kinds of call, so comparing it also checks the order between, say, a
  // creation and the settle that follows.
  std::vector<std::wstring> calls;
  std::size_t conversions = 0;  // kernel paths converted to drive form
  std::map<std::wstring, std::uint32_t> pendingDeletes;  // served by takePendingDelete
  // Holds drive-form paths and is matched exactly, including case.
  std::set<std::wstring> directories;                    // what the attribute seam calls a folder

  // The lambdas capture this recorder by pointer, so it must stay alive and in place for as long
  // as the returned sink is used.
  FileTraceSink sink() {
    FileTraceSink sink;
    sink.recordChange = [this](WatchChange kind, const std::wstring& path, const std::wstring& oldPath,
                               std::uint32_t pid, bool uncertain, std::uint64_t eventTime) {
      // Indexed by the numeric value of WatchChange, so this order must follow the enum; a
      // reordered or extended enum would mislabel lines or read past the array.
      static const wchar_t* names[] = {L"Created", L"Written", L"Renamed", L"Deleted"};
      std::wstring line = std::wstring(names[static_cast<int>(kind)]) + L" " + path;
      if (kind == WatchChange::Renamed) line += L" from " + oldPath;
      line += L" pid " + std::to_wstring(pid) + (uncertain ? L" uncertain" : L"");
      // A zero time leaves out the "at" part, so an expected line without it also asserts that the
      // state passed no event time.
      if (eventTime != 0) line += L" at " + std::to_wstring(eventTime);
      calls.push_back(line);
    };
    sink.noteProcessStart = [this](std::uint32_t pid, std::uint32_t parent, const std::wstring& image,
                                   std::uint64_t createTime) {
      calls.push_back(L"Start " + image + L" pid " + std::to_wstring(pid) + L" parent " + std::to_wstring(parent) +
                      L" at " + std::to_wstring(createTime));
    };
    // Serves each entry once: a hit copies the pid out and erases the entry, and a miss leaves pid
    // untouched. A test can therefore check that the map is empty to see that the deletion was
    // claimed.
    sink.takePendingDelete = [this](const std::wstring& path, std::uint32_t& pid) {
      auto found = pendingDeletes.find(path);
      if (found == pendingDeletes.end()) return false;
      pid = found->second;
      pendingDeletes.erase(found);
      return true;
    };
    sink.noteDelete = [this](const std::wstring& path, std::uint32_t pid, std::uint64_t eventTime) {
      calls.push_back(L"NoteDelete " + path + L" pid " + std::to_wstring(pid) + L" at " + std::to_wstring(eventTime));
    };
    sink.settleNow = [this](const std::wstring& path) { calls.push_back(L"Settle " + path); };
    // Swaps the volume prefix for the drive, so \Device\HarddiskVolume1\a.txt becomes C:\a.txt. A
    // path without that prefix passes through unchanged.
    sink.toDosPath = [this](const std::wstring& path) {
      ++conversions;
      return path.rfind(kVolume, 0) == 0 ? L"C:\\" + path.substr(kVolume.size()) : path;
    };
    sink.isDirectory = [this](const std::wstring& path) { return directories.count(path) != 0; };
    return sink;
  }
};

// Base of the other builders. It marks the fixed fields as present, because handle() ignores
// events where fieldsFit is false; the I/O fields are left for write() to mark.
KernelFileEvent fileEvent(std::uint16_t id, std::uint32_t pid) {
  KernelFileEvent event;
  event.provider = TraceProvider::kernelFile;
  event.eventId = id;
  event.pid = pid;
  event.timestamp = kTime;
  event.fieldsFit = true;
  return event;
}
// Id 30 stands for a newly created file and id 12 for an ordinary open. The options carry the
// create flags: 0x1 marks a folder and 0x1000 delete on close.
KernelFileEvent create(std::uint16_t id, std::uint32_t pid, std::uint64_t object, const std::wstring& name,
                       std::uint32_t options = 0) {
  KernelFileEvent event = fileEvent(id, pid);
  event.fileObject = object;
  event.createOptions = options;
  event.name = name;
  return event;
}
// Id 13, the point at which a written file is settled or a waiting deletion is noted. It carries
// no name, so the state must find one from the object or key of earlier events.
KernelFileEvent cleanup(std::uint32_t pid, std::uint64_t object, std::uint64_t key) {
  KernelFileEvent event = fileEvent(13, pid);
  event.fileObject = object;
  event.fileKey = key;
  return event;
}
// Id 16. The defaults describe a certain write: a size above zero and no flags. A size of 0 or the
// flags 0x02 or 0x40 make the record uncertain.
KernelFileEvent write(std::uint32_t pid, std::uint64_t object, std::uint64_t key, std::uint32_t size = 512,
                      std::uint32_t flags = 0) {
  KernelFileEvent event = fileEvent(16, pid);
  event.fileObject = object;
  event.fileKey = key;
  event.ioFieldsFit = true;
  event.ioSize = size;
  event.ioFlags = flags;
  return event;
}
// Shared by the events that carry both a path and a key: 10 names a key, 11 forgets it, 26 deletes
// by path and 27 renames.
KernelFileEvent namePath(std::uint16_t id, std::uint32_t pid, std::uint64_t object, std::uint64_t key,
                         const std::wstring& path) {
  KernelFileEvent event = fileEvent(id, pid);
  event.fileObject = object;
  event.fileKey = key;
  event.name = path;
  return event;
}
// Sent as pid 4 with object 0, so it ties the name to the file key alone and opens no object.
KernelFileEvent nameCreate(std::uint64_t key, const std::wstring& name) { return namePath(10, 4, 0, key, name); }

class FileTraceHandling : public ::testing::Test {
 protected:
  // The sink is rebuilt on each call but state and recorder live for the whole test, so a sequence
  // may be split over several run() calls with checks in between.
  void run(std::initializer_list<KernelFileEvent> events) {
    FileTraceSink sink = recorder.sink();
    for (const KernelFileEvent& event : events) state.handle(event, sink);
  }
  std::vector<std::wstring> calls() const { return recorder.calls; }

  Recorder recorder;
  // The second argument starts the state filtered, the mode in which deletions wait for cleanup;
  // tests switch it off with setFiltered(false).
  FileTraceState state{kOwnPid, true};
};

TEST_F(FileTraceHandling, NewFileWrittenAndClosedGivesCreatedWrittenAndAnEarlySettle) {
  // Key 77 was never named, so the write and the cleanup both find a.exe through object 1, which
  // the create event named.
  run({create(30, kWriter, 1, kernel(L"drop\\a.exe")), write(kWriter, 1, 77), cleanup(kWriter, 1, 77)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Created C:\\drop\\a.exe pid 1234 at " + std::to_wstring(kTime),
                                                 L"Written C:\\drop\\a.exe pid 1234", L"Settle C:\\drop\\a.exe"}));
  // The object stays for later creates, its write mark spent: a second cleanup settles nothing.
  run({cleanup(kWriter, 1, 77)});
  EXPECT_EQ(calls().size(), 3u);
  ASSERT_EQ(state.fileObjects().count(1), 1u);
  EXPECT_FALSE(state.fileObjects().at(1).written);
}

TEST_F(FileTraceHandling, AnOrdinaryOpenRecordsNothingButNamesTheObject) {
  // The open itself leaves no line; the write is there to make the remembered name visible, since
  // it carries only object 5.
  run({create(12, kWriter, 5, kernel(L"doc.txt")), write(kWriter, 5, 0)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Written C:\\doc.txt pid 1234"}));
}

// Kernel paths are converted only for what is recorded: opening an existing file and closing it
// unwritten converts nothing, however often it happens.
TEST_F(FileTraceHandling, PathsAreConvertedOnlyForRecordedChanges) {
  for (std::uint64_t object = 1; object <= 50; ++object) {
    // Each round uses a new object and a new name, so a cached conversion could not hide a call.
    run({create(12, kWriter, object, kernel(L"read" + std::to_wstring(object) + L".txt")), cleanup(kWriter, object, 0)});
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(recorder.conversions, 0u);
  run({create(30, kWriter, 60, kernel(L"new.exe"))});
  EXPECT_EQ(recorder.conversions, 1u) << "a new file is recorded: its path converted once";
  run({cleanup(kWriter, 60, 0)});
  EXPECT_EQ(recorder.conversions, 1u) << "closed unwritten: nothing recorded";
  // Object 60 was already cleaned up once without a write. The name must survive that cleanup, or
  // this later write and its settle would have no path to report.
  run({write(kWriter, 60, 0), cleanup(kWriter, 60, 0)});
  EXPECT_EQ(calls().back(), L"Settle C:\\new.exe");
}

TEST_F(FileTraceHandling, KernelNamesWinOverTheCreateNameAndAreForgotten) {
  // Object 5 was opened as old.txt while key 9 is named new.txt, so the first write reports
  // new.txt. Event 11 then drops key 9, and the second write falls back to the name kept with the
  // object.
  run({create(12, kWriter, 5, kernel(L"old.txt")), nameCreate(9, kernel(L"new.txt")), write(kWriter, 5, 9),
       namePath(11, 4, 0, 9, std::wstring()), write(kWriter, 5, 9)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Written C:\\new.txt pid 1234", L"Written C:\\old.txt pid 1234"}));
}

// The file is opened by pid 4321 and usually written by 1234, so the pid in the line shows who was
// credited. A write by pid 4 or 0 is charged to the opener and marked uncertain, and an uncertain
// write must not lead to a settle at cleanup.
TEST_F(FileTraceHandling, WriteCertaintyAndProcess) {
  struct Case {
    const char* name;
    KernelFileEvent event;
    std::wstring expected;
    bool settles;  // a certain write through a known object: cleanup settles it
  };
  // Size and flags are zero here but flagged as not read, so the zero size must not count as a
  // zero-length write: the record stays certain.
  KernelFileEvent noIoFields = write(kWriter, 1, 0, 0, 0);
  noIoFields.ioFieldsFit = false;
  const Case cases[] = {
      {"plain write", write(kWriter, 1, 0), L"Written C:\\f.bin pid 1234", true},
      {"zero-length write", write(kWriter, 1, 0, 0), L"Written C:\\f.bin pid 1234 uncertain", false},
      {"paging flag 0x02", write(kWriter, 1, 0, 4096, 0x02), L"Written C:\\f.bin pid 1234 uncertain", false},
      {"paging flag 0x40", write(kWriter, 1, 0, 4096, 0x40), L"Written C:\\f.bin pid 1234 uncertain", false},
      {"size and flags missing", noIoFields, L"Written C:\\f.bin pid 1234", true},
      {"System writes for the opener", write(4, 1, 0), L"Written C:\\f.bin pid 4321 uncertain", false},
      {"idle process writes for the opener", write(0, 1, 0), L"Written C:\\f.bin pid 4321 uncertain", false},
  };
  for (const Case& c : cases) {
    Recorder local;
    // Each case needs its own state and recorder, since a write mark left on object 1 by an
    // earlier case would make the next cleanup settle.
    FileTraceState fresh(kOwnPid, true);
    FileTraceSink sink = local.sink();
    fresh.handle(create(12, 4321, 1, kernel(L"f.bin")), sink);
    fresh.handle(c.event, sink);
    fresh.handle(cleanup(4321, 1, 0), sink);
    std::vector<std::wstring> expected{c.expected};
    if (c.settles) expected.push_back(L"Settle C:\\f.bin");
    EXPECT_EQ(local.calls, expected) << c.name;
  }
}

TEST_F(FileTraceHandling, WritesThatNameNothingOrAFolderOrUsAreDropped) {
  // Four reasons for silence in one run. The write by pid 4 on object 3 is the subtle one: it is
  // credited to the opener, which is our own pid, and must then be dropped like our direct write.
  run({write(kWriter, 42, 43),                                               // unknown object and key
       write(4, 42, 43),                                                     // System, unknown object
       create(12, kWriter, 2, kernel(L"dir"), 0x1), write(kWriter, 2, 0),    // a folder object
       create(12, kOwnPid, 3, kernel(L"log.txt")), write(kOwnPid, 3, 0),     // our own log
       write(4, 3, 0), cleanup(kOwnPid, 3, 0)});                             // paged out for us
  EXPECT_TRUE(calls().empty());
}

TEST_F(FileTraceHandling, DeleteOnCloseWaitsForCleanupWhenFiltered) {
  // Option 0x1000 only asks for the deletion; the file still exists until its handle is cleaned
  // up, so nothing may be reported yet.
  run({create(12, kWriter, 1, kernel(L"tmp.dat"), 0x1000)});
  EXPECT_TRUE(calls().empty());
  run({cleanup(kWriter, 1, 0)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"NoteDelete C:\\tmp.dat pid 1234 at " + std::to_wstring(kTime)}));
}

TEST_F(FileTraceHandling, DeleteOnCloseIsReportedAtOnceWithoutTheFilter) {
  state.setFiltered(false);
  // The cleanup is part of the run to show that it adds no second report: without the filter the
  // outcome is a single Deleted line with no event time, and no NoteDelete.
  run({create(12, kWriter, 1, kernel(L"tmp.dat"), 0x1000), cleanup(kWriter, 1, 0)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Deleted C:\\tmp.dat pid 1234"}));
}

TEST_F(FileTraceHandling, OurOwnDeleteOnCloseFilesAreNeverReported) {
  // Id 30 would normally record a creation too, so the empty list covers both the creation and the
  // deletion, first filtered and then unfiltered.
  run({create(30, kOwnPid, 1, kernel(L"own.tmp"), 0x1000), cleanup(kOwnPid, 1, 0)});
  state.setFiltered(false);
  run({create(30, kOwnPid, 2, kernel(L"own2.tmp"), 0x1000)});
  EXPECT_TRUE(calls().empty());
}

TEST_F(FileTraceHandling, ADeletionPendingForANewFileComesBeforeItsCreation) {
  // Pid 555 deleted the old file and 1234 creates the new one. The deletion must keep its own pid
  // and come first, or the log would read as if the new file had been removed.
  recorder.pendingDeletes[dos(L"setup.exe")] = 555;
  run({create(30, kWriter, 1, kernel(L"setup.exe"))});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Deleted C:\\setup.exe pid 555",
                                                 L"Created C:\\setup.exe pid 1234 at " + std::to_wstring(kTime)}));
  EXPECT_TRUE(recorder.pendingDeletes.empty());
}

TEST_F(FileTraceHandling, DeletePathWaitsForCleanupWhenFilteredAndIsImmediateOtherwise) {
  // Event 26 alone stays silent while filtered; the cleanup of the same object then reports the
  // deletion with its time.
  run({create(12, kWriter, 1, kernel(L"old.log")), namePath(26, kWriter, 1, 0, kernel(L"old.log"))});
  EXPECT_TRUE(calls().empty());
  run({cleanup(kWriter, 1, 0)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"NoteDelete C:\\old.log pid 1234 at " + std::to_wstring(kTime)}));

  // An object first seen at its deletion gets a record, so its cleanup reports it.
  recorder.calls.clear();
  run({namePath(26, kWriter, 8, 0, kernel(L"gone.txt")), cleanup(kWriter, 8, 0)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"NoteDelete C:\\gone.txt pid 1234 at " + std::to_wstring(kTime)}));

  recorder.calls.clear();
  state.setFiltered(false);
  // No cleanup is sent here, so the line can only come from the deletion event itself.
  run({namePath(26, kWriter, 9, 0, kernel(L"now.txt"))});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Deleted C:\\now.txt pid 1234"}));
}

TEST_F(FileTraceHandling, FileRenameRecordsOldAndNewName) {
  // The old name comes from key 7, then the rename replaces it. The final write proves the
  // replacement: through the same key it reports a.exe and no longer a.tmp.
  run({nameCreate(7, kernel(L"a.tmp")), namePath(27, kWriter, 1, 7, kernel(L"a.exe")), write(kWriter, 1, 7)});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Renamed C:\\a.exe from C:\\a.tmp pid 1234",
                                                 L"Written C:\\a.exe pid 1234"}));
}

TEST_F(FileTraceHandling, RenameWithoutAKnownOldNameHasAnEmptyOldPath) {
  run({namePath(27, kWriter, 1, 7, kernel(L"b.exe"))});
  // The two spaces after "from" are the empty old path. A rename whose earlier name was never seen
  // is still recorded.
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Renamed C:\\b.exe from  pid 1234"}));
}

// Each case gives a different sign that the renamed thing is a folder. None may produce a Renamed
// line, yet key 7 must take the new name, so later events on that key do not resolve to the old
// one.
TEST_F(FileTraceHandling, FolderRenamesRecordNothingButRenameTheKey) {
  struct Case {
    const char* name;
    // Runs after key 7 is named Old and before the rename, and plants the evidence through the
    // state or the recorder; the trailing backslash case needs none.
    std::function<void(FileTraceState&, Recorder&, const FileTraceSink&)> prepare;
    std::wstring newName;
  };
  const Case cases[] = {
      {"folder object", [](FileTraceState& s, Recorder&, const FileTraceSink& sink) {
         s.handle(create(12, kWriter, 1, kernel(L"Old"), 0x1), sink);
       }, kernel(L"New")},
      {"new name ends with a backslash", [](FileTraceState&, Recorder&, const FileTraceSink&) {}, kernel(L"New\\")},
      {"old name closed as a folder", [](FileTraceState& s, Recorder&, const FileTraceSink& sink) {
         s.handle(create(12, kWriter, 2, kernel(L"OLD\\"), 0x1), sink);
         s.handle(cleanup(kWriter, 2, 0), sink);
       }, kernel(L"New")},
      {"new name is a folder on disk", [](FileTraceState&, Recorder& r, const FileTraceSink&) {
         // Nothing in the events hints at a folder here, so the state has to ask the sink's
         // isDirectory, with the path in drive form.
         r.directories.insert(dos(L"New"));
       }, kernel(L"New")},
  };
  for (const Case& c : cases) {
    Recorder local;
    FileTraceState fresh(kOwnPid, true);
    FileTraceSink sink = local.sink();
    fresh.handle(nameCreate(7, kernel(L"Old")), sink);
    c.prepare(fresh, local, sink);
    fresh.handle(namePath(27, kWriter, 1, 7, c.newName), sink);
    EXPECT_TRUE(local.calls.empty()) << c.name;
    ASSERT_EQ(fresh.fileNames().count(7), 1u) << c.name;
    EXPECT_EQ(fresh.fileNames().at(7), c.newName) << c.name;
  }
}

TEST_F(FileTraceHandling, OurOwnRenamesAndDeletesAreNotRecorded) {
  // Pid 4 names the key, as for a foreign file, so only the pid of the rename and deletion marks
  // them as ours. The deletion is repeated unfiltered because that mode reports without waiting
  // for a cleanup.
  run({nameCreate(7, kernel(L"a.ini")), namePath(27, kOwnPid, 1, 7, kernel(L"b.ini")),
       namePath(26, kOwnPid, 1, 7, kernel(L"b.ini")), cleanup(kOwnPid, 1, 7)});
  state.setFiltered(false);
  run({namePath(26, kOwnPid, 1, 7, kernel(L"b.ini"))});
  EXPECT_TRUE(calls().empty());
}

TEST_F(FileTraceHandling, EventsWhoseFieldsDoNotFitAndOtherIdsAreIgnored) {
  // Each event is a valid creation except for one field, so if its check were lost a Created line
  // would appear. The empty object map also shows that an ignored event leaves no trace for later
  // ones.
  KernelFileEvent shortCreate = create(30, kWriter, 1, kernel(L"x.exe"));
  shortCreate.fieldsFit = false;
  KernelFileEvent otherId = create(30, kWriter, 1, kernel(L"x.exe"));
  otherId.eventId = 14;
  KernelFileEvent otherProvider = create(30, kWriter, 1, kernel(L"x.exe"));
  otherProvider.provider = TraceProvider::other;
  run({shortCreate, otherId, otherProvider});
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(state.fileObjects().empty());
}

TEST_F(FileTraceHandling, ProcessStartsGoToTheWriterRecords) {
  KernelFileEvent start;
  start.provider = TraceProvider::kernelProcess;
  start.eventId = 1;
  start.fieldsFit = true;
  start.pid = 4242;
  start.parentPid = 77;
  start.createTime = kTime;
  start.image = L"C:\\Tools\\probe.exe";
  // A start without an image name is dropped, as is id 2 from the same provider, so only the first
  // of the three events is passed on.
  KernelFileEvent noImage = start;
  noImage.image.clear();
  KernelFileEvent stop = start;
  stop.eventId = 2;
  run({start, noImage, stop});
  EXPECT_EQ(calls(), (std::vector<std::wstring>{L"Start C:\\Tools\\probe.exe pid 4242 parent 77 at " +
                                                 std::to_wstring(kTime)}));
}

TEST_F(FileTraceHandling, MapsAreEmptiedPastTheirLimits) {
  FileTraceSink sink = recorder.sink();
  // Keys 0 to kObjectLimit inclusive make kObjectLimit + 1 names, one past the limit, and all of
  // them are still there.
  for (std::uint64_t key = 0; key <= FileTraceState::kObjectLimit; ++key) state.handle(nameCreate(key, L"n"), sink);
  EXPECT_EQ(state.fileNames().size(), FileTraceState::kObjectLimit + 1);
  // The limit is checked before the insert: this event finds the map too large, empties it and
  // then adds its own name, which leaves one entry.
  state.handle(nameCreate(1u << 30, L"after"), sink);
  EXPECT_EQ(state.fileNames().size(), 1u);
}

TEST(FileTracePayload, ReadsTextUpToTheNulOrTheEnd) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::wstring expected;
  };
  // The bytes are 16-bit little-endian characters, so only a zero pair ends the text; the single
  // zero bytes are the high halves of plain letters. Three bytes hold one whole character, and the
  // odd one is left out.
  const Case cases[] = {
      {"nul ends it", {'a', 0, 'b', 0, 0, 0, 'c', 0}, L"ab"},
      {"end of payload ends it", {'a', 0, 'b', 0}, L"ab"},
      {"odd last byte dropped", {'a', 0, 'b'}, L"a"},
      {"empty", {}, L""},
  };
  for (const Case& c : cases) {
    // For the empty case data() may be null, so equal begin and end must give an empty string
    // without any read.
    const unsigned char* begin = c.bytes.data();
    EXPECT_EQ(readPayloadString(begin, begin + c.bytes.size()), c.expected) << c.name;
  }
  // The key is lower case with all trailing backslashes removed, which lets differently written
  // forms of one folder compare equal. A lone backslash shrinks to nothing.
  EXPECT_EQ(directoryKey(L"C:\\Some\\Folder\\\\"), L"c:\\some\\folder");
  EXPECT_EQ(directoryKey(L"\\"), L"");
}

TEST(FileTraceSessionName, TakesTheTraceNameOnlyInTestModeWithThePrefix) {
  const std::wstring prefix = L"Corvantis-FileCapture-Trace-";
  // The longest accepted name has 95 characters: the prefix takes 28, so 67 fill characters
  // follow. One more makes 96 and falls back to the test name.
  const std::wstring longest = prefix + std::wstring(95 - prefix.size(), L'x');
  const std::wstring tooLong = longest + L"x";
  const std::wstring otherCase = L"corvantis-filecapture-trace-abc";
  const std::wstring bare = prefix;
  const std::wstring unrelated = L"SomethingElse";
  const std::wstring suffixed = prefix + L"42";
  struct Case {
    bool testMode;
    // Null means that no name was supplied, which differs from a supplied name that is refused,
    // although both give the test session name.
    const std::wstring* value;
    std::wstring expected;
  };
  const Case cases[] = {
      {false, &suffixed, L"Corvantis-FileCapture"},   {true, nullptr, L"Corvantis-FileCapture-Test"},
      {true, &suffixed, suffixed},                    {true, &longest, longest},
      {true, &tooLong, L"Corvantis-FileCapture-Test"}, {true, &bare, L"Corvantis-FileCapture-Test"},
      {true, &unrelated, L"Corvantis-FileCapture-Test"}, {true, &otherCase, L"Corvantis-FileCapture-Test"},
  };
  for (const Case& c : cases) {
    // Outside test mode even a well-formed name is ignored. In test mode it must start with the
    // prefix in exact case and have something after it, so the bare prefix is refused.
    EXPECT_EQ(fileTraceSessionName(c.testMode, c.value), c.expected)
        << (c.value ? std::string(c.value->begin(), c.value->end()) : std::string("none"));
  }
}

// Synthetic records for the reader, with TDH properties served through the seam.
std::map<std::wstring, std::vector<unsigned char>>* fakeProperties = nullptr;

// TDH passes the property name as a pointer stored in an integer field, hence the cast back. The
// reader asks for the size here and then fetches the bytes through fakeValue.
ULONG WINAPI fakeSize(PEVENT_RECORD, ULONG, PTDH_CONTEXT, ULONG, PPROPERTY_DATA_DESCRIPTOR descriptor, PULONG size) {
  auto found = fakeProperties->find(reinterpret_cast<const wchar_t*>(descriptor->PropertyName));
  if (found == fakeProperties->end()) return ERROR_NOT_FOUND;
  *size = static_cast<ULONG>(found->second.size());
  return ERROR_SUCCESS;
}

ULONG WINAPI fakeValue(PEVENT_RECORD, ULONG, PTDH_CONTEXT, ULONG, PPROPERTY_DATA_DESCRIPTOR descriptor, ULONG size,
                       PBYTE buffer) {
  auto found = fakeProperties->find(reinterpret_cast<const wchar_t*>(descriptor->PropertyName));
  // A missing property and a buffer that is too small give the same error, and in both cases the
  // buffer is left untouched.
  if (found == fakeProperties->end() || size < found->second.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, found->second.data(), found->second.size());
  return ERROR_SUCCESS;
}

template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value) {
  // Grows the payload just far enough and fills gaps with zeros: 8 bytes put at offset 4 of a
  // 4-byte payload make 12. Payload length matters to the reader, so a field that was never put
  // stays truly absent. The copy goes through memcpy because offsets may be unaligned.
  if (bytes.size() < at + sizeof(T)) bytes.resize(at + sizeof(T), 0);
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

std::vector<unsigned char> textBytes(const std::wstring& text) {
  // One character more than the text, left at zero, so the bytes end in a terminator.
  std::vector<unsigned char> bytes((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.c_str(), text.size() * sizeof(wchar_t));
  return bytes;
}

class FileTraceReader : public ::testing::Test {
 protected:
  // The fakes are plain function pointers without a context argument, so they reach the test's map
  // through this global. It is cleared afterwards so that no later test sees a map that is gone.
  void SetUp() override { fakeProperties = &properties; }
  void TearDown() override { fakeProperties = nullptr; }

  // The record points straight into the payload, so the vector must not change during the call.
  // The length field has 16 bits, which limits a payload to 65535 bytes.
  KernelFileEvent read(const GUID& provider, std::uint16_t id, std::vector<unsigned char>& payload) {
    EVENT_RECORD record{};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.ProcessId = kWriter;
    record.EventHeader.TimeStamp.QuadPart = static_cast<LONGLONG>(kTime);
    record.UserData = payload.empty() ? nullptr : payload.data();
    record.UserDataLength = static_cast<USHORT>(payload.size());
    return readKernelFileEvent(tdh, &record);
  }

  std::map<std::wstring, std::vector<unsigned char>> properties;
  TdhFunctions tdh{&fakeSize, &fakeValue};
};

TEST_F(FileTraceReader, ReadsTheFixedPayloadsOfCreateCleanupAndWrite) {
  std::vector<unsigned char> createPayload;
  put<std::uint64_t>(createPayload, 0, 0x1111);       // irp
  put<std::uint64_t>(createPayload, 8, 0xABCDEF);     // file object
  put<std::uint32_t>(createPayload, 16, 3);           // thread
  put<std::uint32_t>(createPayload, 20, 0x1001);      // options
  // These 8 bytes fill offsets 24 to 31, so the name appended next begins at offset 32.
  put<std::uint64_t>(createPayload, 24, 0);           // attributes, share access
  std::vector<unsigned char> name = textBytes(kernel(L"x.exe"));
  createPayload.insert(createPayload.end(), name.begin(), name.end());
  KernelFileEvent created = read(kKernelFileProvider, 30, createPayload);
  EXPECT_EQ(created.provider, TraceProvider::kernelFile);
  EXPECT_TRUE(created.fieldsFit);
  EXPECT_EQ(created.pid, kWriter);
  EXPECT_EQ(created.timestamp, kTime);
  EXPECT_EQ(created.fileObject, 0xABCDEFu);
  EXPECT_EQ(created.createOptions, 0x1001u);
  EXPECT_EQ(created.name, kernel(L"x.exe"));

  std::vector<unsigned char> writePayload;
  put<std::uint64_t>(writePayload, 0, 4096);  // byte offset
  put<std::uint64_t>(writePayload, 8, 0x2222);
  put<std::uint64_t>(writePayload, 16, 0xABCDEF);
  put<std::uint64_t>(writePayload, 24, 0x7777);
  put<std::uint32_t>(writePayload, 32, 3);
  // At 36 bytes the payload holds the object and key but ends before size and flags. The write
  // stays usable and only ioFieldsFit is false.
  KernelFileEvent shortWrite = read(kKernelFileProvider, 16, writePayload);
  EXPECT_TRUE(shortWrite.fieldsFit);
  EXPECT_FALSE(shortWrite.ioFieldsFit);
  EXPECT_EQ(shortWrite.fileKey, 0x7777u);
  // With size at 36 and flags at 40 the payload reaches 44 bytes. The size is zero on purpose: a
  // zero that was read must be told apart from one that was absent.
  put<std::uint32_t>(writePayload, 36, 0);     // size
  put<std::uint32_t>(writePayload, 40, 0x40);  // flags
  KernelFileEvent fullWrite = read(kKernelFileProvider, 16, writePayload);
  EXPECT_TRUE(fullWrite.ioFieldsFit);
  EXPECT_EQ(fullWrite.ioSize, 0u);
  EXPECT_EQ(fullWrite.ioFlags, 0x40u);

  // Bytes 8 to 31 of the write are the same three values that a cleanup carries, without the
  // leading byte offset, so the object lands at 8 and the key at 16.
  std::vector<unsigned char> cleanupPayload(writePayload.begin() + 8, writePayload.begin() + 32);
  KernelFileEvent cleaned = read(kKernelFileProvider, 13, cleanupPayload);
  EXPECT_TRUE(cleaned.fieldsFit);
  EXPECT_EQ(cleaned.fileObject, 0xABCDEFu);
  EXPECT_EQ(cleaned.fileKey, 0x7777u);
}

TEST_F(FileTraceReader, PayloadsTooShortForTheirFieldsDoNotFit) {
  struct Case {
    std::uint16_t id;
    std::size_t length;
  };
  // Most lengths stop one byte short of the required fields: 7 of 8 for a name, 31 of 32 for an
  // open or a write, 23 of 24 for a cleanup.
  const Case cases[] = {{10, 7}, {11, 0}, {12, 31}, {30, 20}, {13, 23}, {16, 31}};
  for (const Case& c : cases) {
    std::vector<unsigned char> payload(c.length, 0x5A);
    EXPECT_FALSE(read(kKernelFileProvider, c.id, payload).fieldsFit) << c.id;
  }
}

TEST_F(FileTraceReader, ReadsDeleteAndRenamePathsThroughTdh) {
  properties[L"FilePath"] = textBytes(kernel(L"r.txt"));
  std::vector<unsigned char> key, object;
  put<std::uint64_t>(key, 0, 0x99);
  put<std::uint64_t>(object, 0, 0x55);
  properties[L"FileKey"] = key;
  properties[L"FileObject"] = object;
  std::vector<unsigned char> none;
  // The payload is empty, so path, key and object can only have come from the properties.
  KernelFileEvent renamed = read(kKernelFileProvider, 27, none);
  EXPECT_TRUE(renamed.fieldsFit);
  EXPECT_EQ(renamed.name, kernel(L"r.txt"));
  EXPECT_EQ(renamed.fileKey, 0x99u);
  EXPECT_EQ(renamed.fileObject, 0x55u);

  // Key and object are still served, but a deletion without its path must be refused.
  properties.erase(L"FilePath");
  EXPECT_FALSE(read(kKernelFileProvider, 26, none).fieldsFit);
}

TEST_F(FileTraceReader, ReadsAProcessStartAsTheStartedProcess) {
  properties[L"ImageName"] = textBytes(L"\\??\\C:\\Tools\\probe.exe");
  std::vector<unsigned char> createTime, parent;
  put<std::uint64_t>(createTime, 0, kTime);
  put<std::uint32_t>(parent, 0, 77);
  properties[L"CreateTime"] = createTime;
  properties[L"ParentProcessID"] = parent;
  std::vector<unsigned char> payload;
  // The record header carries kWriter as its pid, so the 4242 expected below proves that the
  // started process is taken from the payload and not from the header.
  put<std::uint32_t>(payload, 0, 4242);  // ProcessID leads the payload
  put<std::uint64_t>(payload, 4, 0);
  KernelFileEvent start = read(kKernelProcessProvider, 1, payload);
  EXPECT_EQ(start.provider, TraceProvider::kernelProcess);
  EXPECT_TRUE(start.fieldsFit);
  EXPECT_EQ(start.pid, 4242u);
  EXPECT_EQ(start.parentPid, 77u);
  EXPECT_EQ(start.createTime, kTime);
  EXPECT_EQ(start.image, L"C:\\Tools\\probe.exe");

  GUID other = kKernelFileProvider;
  // One changed bit in the GUID is enough for the record to count as a foreign provider, even with
  // a known event id.
  other.Data1 ^= 1;
  EXPECT_EQ(read(other, 30, payload).provider, TraceProvider::other);
}

// Wine's ntdll exports wine_get_version and the Windows one does not, so the export tells the two
// apart at run time.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(FileTraceSession, OpenReportsWhyTheTraceCannotRunSoTheFolderWatchTakesOver) {
  test::ScopedDataDir dataDir;
  int outsideStops = 0;
  FileTraceSink sink;
  // Captures the counter by reference; the counter is declared before the session, so it is still
  // valid while the session is destroyed.
  sink.stoppedFromOutside = [&] { ++outsideStops; };
  TraceSession session(sink);
  EXPECT_EQ(session.sessionName(), L"Corvantis-FileCapture-Test");  // never the installed copy's session

  std::wstring reason;
  // Whether this succeeds depends on the system and the rights of the user, so both outcomes are
  // checked: a working session must shut down cleanly, and a failed one must give its reason.
  bool opened = session.open(reason);
  if (opened) {
    // A system with a working trace consumer (an administrator on Windows).
    EXPECT_TRUE(session.consuming());
    EXPECT_TRUE(reason.empty());
    session.stopConsuming();
    session.stop();
    session.close();
    EXPECT_EQ(outsideStops, 0);  // an asked-for stop is not a stop from outside
    return;
  }
  std::string shown(reason.begin(), reason.end());
  std::printf("file trace open failed as expected here: %s\n", shown.c_str());
  if (underWine()) {
    // Error 5 is access denied; under Wine the exact text is expected, elsewhere just some reason.
    EXPECT_EQ(reason, L"OpenTrace failed (5)");
  } else {
    EXPECT_FALSE(reason.empty());
  }
  EXPECT_FALSE(session.consuming());

  // Every reopen (the restart watchdog's) fails the same way and leaves nothing running.
  std::wstring again;
  EXPECT_FALSE(session.open(again));
  EXPECT_EQ(again, reason);
  // Closing after failed opens, and closing twice, must do no harm and must not count as a stop
  // from outside.
  session.close();
  session.close();
  EXPECT_EQ(outsideStops, 0);
}


// The watchdog's steps as seen by its owner.
class FileTraceRestart : public ::testing::Test {
 protected:
  // Each step writes its name before anything else, so the log shows the order in which the owner
  // is called; reopen's result comes from the test and decides how the restart goes on.
  TraceRestartSink sink(std::function<bool()> reopen) {
    TraceRestartSink sink;
    sink.restartBegins = [this] { note("begins"); };
    sink.reopen = [this, reopen] {
      note("reopen");
      return reopen();
    };
    sink.reopened = [this] { note("reopened"); };
    sink.givenUp = [this] { note("givenUp"); };
    sink.restartEnds = [this] { note("ends"); };
    sink.nowMs = [] { return std::uint64_t{5000}; };  // every stop within the same ten minutes
    return sink;
  }
  // Steps are logged while the test thread polls, so both sides take the mutex. Each restarter is
  // a local of its test body and is destroyed before these fixture members.
  void note(const char* step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
  }
  // Returns a copy, so callers count and compare without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return steps;
  }
  // Waits up to 5 s until `step` was seen `times` times.
  bool waitFor(const std::string& step, int times) {
    for (int round = 0; round < 500; ++round) {
      std::vector<std::string> now = seen();
      if (std::count(now.begin(), now.end(), step) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::ScopedDataDir dataDir;  // the log lines go to a test folder
  std::mutex mutex;
  std::vector<std::string> steps;
};

TEST_F(FileTraceRestart, ReopensAtTheFirstSuccessfulAttempt) {
  int attempts = 0;
  // The first call raises the counter to 1 and fails, the second makes it 2 and succeeds, so the
  // third delay is never used.
  TraceRestarter restarter(sink([&] { return ++attempts == 2; }), {1, 1, 1});
  restarter.start();
  restarter.requestRestart();
  ASSERT_TRUE(waitFor("ends", 1));
  // Stopping before the comparison makes the list final; no step can be added while it is read.
  restarter.stop();
  EXPECT_EQ(seen(), (std::vector<std::string>{"begins", "reopen", "reopen", "reopened", "ends"}));
}

TEST_F(FileTraceRestart, GivesUpAfterThreeFailedAttempts) {
  TraceRestarter restarter(sink([] { return false; }), {1, 1, 1});
  restarter.start();
  restarter.requestRestart();
  ASSERT_TRUE(waitFor("ends", 1));
  restarter.stop();
  // Three delays allow three attempts. After the last failure the owner is told to give up, and
  // restartEnds still follows, so an owner can rely on it to close what restartBegins opened.
  EXPECT_EQ(seen(), (std::vector<std::string>{"begins", "reopen", "reopen", "reopen", "givenUp", "ends"}));
}

TEST_F(FileTraceRestart, TheThirdStopWithinTenMinutesIsNotRestarted) {
  TraceRestarter restarter(sink([] { return true; }), {1, 1, 1});
  restarter.start();
  for (int stop = 1; stop <= 3; ++stop) {
    restarter.requestRestart();
    // Waiting for each end keeps the requests apart, so three stops are counted one by one.
    ASSERT_TRUE(waitFor("ends", stop)) << stop;
  }
  restarter.stop();
  // Reopening would succeed each time, so the missing third "reopen" is due to the count alone:
  // the fixed clock puts all three stops at the same moment.
  EXPECT_EQ(seen(), (std::vector<std::string>{"begins", "reopen", "reopened", "ends", "begins", "reopen", "reopened",
                                               "ends", "begins", "givenUp", "ends"}));
}

TEST_F(FileTraceRestart, StoppingEndsAWaitingRestartAtOnce) {
  TraceRestarter restarter(sink([] { return true; }), {60000, 60000, 60000});
  restarter.start();
  restarter.requestRestart();
  // Once "begins" is logged the restarter is in its long delay before the first attempt, which is
  // the wait that stop() has to break.
  ASSERT_TRUE(waitFor("begins", 1));
  auto before = std::chrono::steady_clock::now();
  restarter.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // A restart cut short by stop() logs neither "givenUp" nor "ends", so an owner must not wait for
  // them after stopping.
  EXPECT_EQ(seen(), (std::vector<std::string>{"begins"}));  // no attempt, no folder watch
  restarter.stop();  // harmless twice
}

TEST_F(FileTraceRestart, AStopWithoutRequestDoesNothing) {
  TraceRestarter restarter(sink([] { return true; }), {1, 1, 1});
  restarter.start();
  restarter.stop();
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace corvantis
