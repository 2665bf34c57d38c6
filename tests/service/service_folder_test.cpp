/*
 * Runs the preparation of the service's data folder against real scratch folders: making it,
 * setting aside a file that holds its name, removing a link, taking over a foreign owner and
 * tightening an open access list. The DataFolder fixture passes a DataFolderOps whose answers come
 * from plain fields, so a case sets the fields, calls the code, then looks at the disk, the log
 * and the count of protect calls. The lambdas read those fields when called, so a field changed
 * after ops() still counts. The last three tests use no fixture and cover the access list text,
 * the refusal message and the journal release.
 */
#include "service/service_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/temp_folder.h"

namespace corvantis::service {
namespace {

using test::readFileBytes;
using test::writeFileBytes;

// True for files and folders alike. A failed attribute query counts as absent, whatever the reason
// for the failure.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled out
  // before the bit is tested.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Wine keeps no owners and makes no links: the owner, list and protection answers are chosen by
// each case, and a folder can be made to look like a junction.
class DataFolder : public ::testing::Test {
 protected:
  // Holds the log, apart from the folder under test, so that a log line does not itself create or
  // fill that folder.
  test::ScopedDataDir dataDir;
  test::TempFolder parent{L"cvsvc"};
  // Only a path at this point: each case puts there what it needs, and the ASSERT_TRUE around
  // CreateDirectoryW would fail if the folder already existed.
  std::wstring folder = parent.child(L"Corvantis");

  // The defaults describe a folder that is in order and a caller with full rights; a case changes
  // only the answers it is about.
  bool elevated = true;
  bool ownerAccepted = true;
  bool aclProtected = true;
  bool protectWorks = true;
  bool looksLikeLink = false;
  bool linkOnce = false;  // only the first look sees the link (it is then removed)
  // Counts attempts, so a protect call that fails is included.
  int protectCalls = 0;

  void SetUp() override { Log::instance().setPath(childPath(dataDir.path(), L"test.log")); }
  // Runs before the members are destroyed, so the log no longer points into dataDir when that
  // guard goes.
  void TearDown() override { Log::instance().setPath(L""); }

  // The lambdas hold this, so the returned operations must not outlive the fixture. Operations not
  // set here keep the defaults of DataFolderOps.
  DataFolderOps ops() {
    DataFolderOps o;
    o.elevated = [this] { return elevated; };
    o.ownerAccepted = [this](HANDLE) { return ownerAccepted; };
    o.aclProtected = [this](HANDLE) { return aclProtected; };
    o.protect = [this](HANDLE) {
      ++protectCalls;
      // ERROR_ACCESS_DENIED is 5, which is where the "error 5" in the expected log lines comes
      // from.
      if (!protectWorks) SetLastError(ERROR_ACCESS_DENIED);
      return protectWorks;
    };
    o.pinned.attributeTag = [this](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
      // The real query runs first, so that the remaining attributes are true ones and a handle
      // that cannot be queried still fails.
      if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
      if (looksLikeLink) {
        info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        info.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
        // The answer turns off after one look. Otherwise the folder made anew under the same name
        // would read as a link too.
        if (linkOnce) looksLikeLink = false;
      }
      return true;
    };
    return o;
  }

  // The newest entry's text, or an empty string when nothing was logged, so that a missing line
  // fails the comparison instead of reading past the end.
  std::wstring lastLogLine() {
    auto lines = Log::instance().snapshot();
    return lines.empty() ? std::wstring() : lines.back().text;
  }
  std::size_t logCount() { return Log::instance().snapshot().size(); }
};

// Two missing levels, a and b, stand above the target. The second path goes through
// checkDataFolder, which must also report a folder that did not exist as usable.
TEST_F(DataFolder, MissingFolderIsMadeWithItsParents) {
  const std::wstring deep = parent.child(L"a\\b\\Corvantis");
  EXPECT_TRUE(secureDataFolder(deep, ops()));
  EXPECT_TRUE(isFolder(deep));
  EXPECT_TRUE(checkDataFolder(parent.child(L"c\\Corvantis"), ops()).usable);
  EXPECT_FALSE(secureDataFolder(L"", ops()));
}

TEST_F(DataFolder, AFileInItsPlaceIsSetAsideReplacingAnOlderOne) {
  ASSERT_TRUE(writeFileBytes(folder, "planted"));
  // The set-aside name is already taken, so a rename that does not replace its target would fail
  // here.
  ASSERT_TRUE(writeFileBytes(folder + L".untrusted", "older"));
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderMadeNew);
  EXPECT_TRUE(isFolder(folder));
  EXPECT_EQ(readFileBytes(folder + L".untrusted"), "planted");
  EXPECT_EQ(lastLogLine(), L"Under the data folder's name, " + folder + L", there was a file: it was renamed to " +
                               folder + L".untrusted and the folder was made new.");

  // RemoveDirectoryW takes only an empty folder, so this also shows that nothing was left in the
  // new one. The second round then meets a set-aside file from the first and must replace that as
  // well.
  ASSERT_TRUE(RemoveDirectoryW(folder.c_str()));
  ASSERT_TRUE(writeFileBytes(folder, "planted again"));
  EXPECT_TRUE(secureDataFolder(folder, ops()));
  EXPECT_TRUE(isFolder(folder));
}

// What stands on the disk is an ordinary empty folder that only reads as a junction, so it can be
// removed and made again like a real link.
TEST_F(DataFolder, ALinkIsRemovedAndNotFollowed) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  looksLikeLink = true;
  linkOnce = true;
  EXPECT_TRUE(secureDataFolder(folder, ops()));
  EXPECT_TRUE(isFolder(folder));
  EXPECT_EQ(lastLogLine(), L"Under the data folder's name, " + folder +
                               L", there was a link to another place: the link was removed (not what it led to)"
                               L" and the folder was made new.");
  // A folder made new gets its access list from the create call and needs no protect call
  // afterwards.
  EXPECT_EQ(protectCalls, 0);
}

TEST_F(DataFolder, ALinkThatCannotBeRemovedIsRefused) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"rules.tsv"), "x"));  // a full folder is not removed
  looksLikeLink = true;
  // linkOnce stays false, so this call and the check after it both see the link.
  EXPECT_FALSE(secureDataFolder(folder, ops()));
  EXPECT_FALSE(checkDataFolder(folder, ops()).usable);
  const std::wstring line = lastLogLine();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the line begins with this text.
  EXPECT_EQ(line.rfind(L"The data folder " + folder + L" is a link to another place", 0), 0u);
  EXPECT_NE(line.find(L" and could not be taken away (error "), std::wstring::npos);
  EXPECT_EQ(readFileBytes(childPath(folder, L"rules.tsv")), "x");
}

TEST_F(DataFolder, OwnerAndListDecideWhatHappens) {
  // One row holds the owner, list and protect answers, then the expected result, the protect calls
  // of a single prepareDataFolder, and how the log line goes on after the folder's path.
  struct Case {
    const char* name;
    bool owner, acl, protect;
    int result;
    int protectCalls;
    std::wstring lineStart;  // empty: no line
  };
  const Case cases[] = {
      {"own folder, protected list", true, true, true, kFolderFine, 0, L""},
      {"foreign owner, taken over", false, true, true, kFolderFine, 1, L" was not made by Corvantis"},
      {"foreign owner, take-over fails", false, true, false, kFolderRefused, 1,
       L" was made by somebody else and could not be taken over (error 5)."},
      {"own folder, others may write: tightened", true, false, true, kFolderFine, 1, L" let other users change"},
      {"own folder, others may write, cannot tighten", true, false, false, kFolderRefused, 1,
       L" lets other users change its files and could not be protected (error 5)"},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so from the second on this must succeed on folders that already
    // exist.
    ASSERT_TRUE(createFolders(childPath(folder, L"backups\\nested")));
    ASSERT_TRUE(writeFileBytes(childPath(folder, L"rules.tsv"), "rules"));
    ownerAccepted = c.owner;
    aclProtected = c.acl;
    protectWorks = c.protect;
    // The secureDataFolder call at the end of the previous case may have protected the folder
    // again, so the count starts over here.
    protectCalls = 0;
    const std::size_t before = logCount();
    EXPECT_EQ(prepareDataFolder(folder, ops()), c.result) << c.name;
    EXPECT_EQ(protectCalls, c.protectCalls) << c.name;
    if (c.lineStart.empty()) {
      EXPECT_EQ(logCount(), before) << c.name;
    } else {
      EXPECT_EQ(lastLogLine().rfind(L"The data folder " + folder + c.lineStart, 0), 0u) << c.name;
    }
    EXPECT_EQ(readFileBytes(childPath(folder, L"rules.tsv")), "rules") << c.name << ": contents stay";
    EXPECT_TRUE(isFolder(childPath(folder, L"backups\\nested"))) << c.name;
    // The bool form must agree with the code above when asked again under the same answers: true
    // for kFolderFine, false for kFolderRefused.
    EXPECT_EQ(secureDataFolder(folder, ops()), c.result == kFolderFine) << c.name;
  }
}

// Wine keeps no access lists: the create call is watched instead, and made for real without one.
TEST_F(DataFolder, AFolderIsMadeWithItsAccessListInTheSameCall) {
  struct Case {
    const char* name;
    bool plantFirst;    // something takes the name between the check and the create
    bool fileInPlace;   // the name held a file, which is set aside first
    bool usable;
  };
  const Case cases[] = {
      {"missing folder", false, false, true},
      {"missing, then planted before the create", true, false, false},
      {"a file in its place", false, true, true},
      {"a file in its place, then planted again", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the row's index, so the targets are made-0 to made-3 and no case
    // meets a folder left by another.
    const std::wstring target = parent.child(std::wstring(L"made-") + std::to_wstring(&c - cases));
    if (c.fileInPlace) ASSERT_TRUE(writeFileBytes(target, "planted"));
    int creates = 0;
    bool protectedList = false;
    DataFolderOps o = ops();
    o.createFolder = [&](const std::wstring& path, SECURITY_ATTRIBUTES* attributes) {
      ++creates;
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      PACL dacl = nullptr;
      // The list is examined inside the call, while the caller's descriptor is certain to exist.
      // The present flag is tested before dacl is used, because without it the pointer has no
      // meaning.
      protectedList = attributes != nullptr &&
                      GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted) &&
                      present && daclIsProtected(dacl);
      // The planted folder makes the next create fail because the name exists. The code must then
      // refuse, not settle for the folder it finds; one create in all shows that it does not try
      // again either.
      if (c.plantFirst) CreateDirectoryW(path.c_str(), nullptr);  // the user's own folder
      return CreateDirectoryW(path.c_str(), nullptr) != FALSE;
    };
    EXPECT_EQ(secureDataFolder(target, o), c.usable);
    EXPECT_EQ(creates, 1);
    EXPECT_TRUE(protectedList) << "made with the folder's access list";
    EXPECT_EQ(protectCalls, 0) << "nothing is protected afterwards by path";
  }
}

// The folder holds two files, a subfolder and a pretended link. The link must vanish without being
// owned, and the other three must each be owned once, the nested file included.
TEST_F(DataFolder, ATakeOverRemovesLinksInsideAndOwnsEverythingElse) {
  ASSERT_TRUE(createFolders(childPath(folder, L"sub")));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"rules.tsv"), "rules"));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"sub\\note.txt"), "n"));
  ASSERT_TRUE(CreateDirectoryW(childPath(folder, L"planted-link").c_str(), nullptr));
  std::vector<std::wstring> owned;
  DataFolderOps o = ops();
  o.ownItem = [&](HANDLE item) {
    wchar_t path[MAX_PATH] = {};
    // The name is read back from the open handle, so the record shows which item was really
    // opened. The result carries a path prefix, hence only the last part is kept.
    GetFinalPathNameByHandleW(item, path, MAX_PATH, 0);
    owned.push_back(fileNameOf(path));
    return true;
  };
  // The planted folder reads as a junction; the folder itself does not.
  o.pinned.attributeTag = [](HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
    wchar_t path[MAX_PATH] = {};
    GetFinalPathNameByHandleW(handle, path, MAX_PATH, 0);
    if (fileNameOf(path) == L"planted-link") {
      info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      info.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    }
    return true;
  };
  // A foreign owner is what sets off the take-over. The change reaches the operations built
  // earlier because their ownerAccepted reads the field.
  ownerAccepted = false;
  EXPECT_EQ(prepareDataFolder(folder, o), kFolderFine);
  EXPECT_FALSE(exists(childPath(folder, L"planted-link"))) << "a link inside is taken away";
  EXPECT_EQ(readFileBytes(childPath(folder, L"rules.tsv")), "rules");
  // The order in which a folder lists its items is not fixed, so the names are sorted before
  // comparing. The folder itself is absent from the list: it goes through protect, not ownItem.
  std::sort(owned.begin(), owned.end());
  EXPECT_EQ(owned, (std::vector<std::wstring>{L"note.txt", L"rules.tsv", L"sub"}));
}

// The folder is empty here, so the advice to check the files does not depend on finding some.
TEST_F(DataFolder, TakeOverLineTellsToCheckTheFiles) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ownerAccepted = false;
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderFine);
  EXPECT_EQ(lastLogLine(), L"The data folder " + folder +
                               L" was not made by Corvantis (its owner was neither SYSTEM nor Administrators). It now"
                               L" belongs to Administrators, with access for SYSTEM and Administrators only. Files"
                               L" that were in it before are still there: check settings.ini and rules.tsv.");
}

TEST_F(DataFolder, ChangedFolderOpensItsOwnLogWhenNoneIsOpen) {
  ASSERT_TRUE(writeFileBytes(folder, "planted"));
  // Undoes the path from SetUp. The log can then open only once the new folder stands, since its
  // file goes into logs below it.
  Log::instance().setPath(L"");
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderMadeNew);
  EXPECT_TRUE(pathIsWithin(Log::instance().path(), childPath(folder, L"logs")));
}

// Without elevation three states are tried in turn: a file in the folder's place, nothing there,
// and a plain folder. Only the last is accepted, even though the owner and list answers are both
// bad.
TEST_F(DataFolder, NotElevatedChangesNothing) {
  elevated = false;
  ownerAccepted = false;
  aclProtected = false;
  ASSERT_TRUE(writeFileBytes(folder, "planted"));
  const std::size_t before = logCount();
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderRefused);
  EXPECT_FALSE(secureDataFolder(folder, ops()));
  EXPECT_EQ(readFileBytes(folder), "planted");
  EXPECT_FALSE(exists(folder + L".untrusted"));
  ASSERT_TRUE(DeleteFileW(folder.c_str()));
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderRefused) << "missing";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(prepareDataFolder(folder, ops()), kFolderFine);
  EXPECT_EQ(protectCalls, 0);
  EXPECT_EQ(logCount(), before);
}

TEST_F(DataFolder, ResetItemsInsideEntersNestedFoldersUpToTheLimit) {
  ASSERT_TRUE(createFolders(childPath(folder, L"a\\b")));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"a\\b\\c.txt"), "c"));
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; FILE_LIST_DIRECTORY is the
  // right needed to list its items.
  Handle handle(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(handle.valid());
  int failures = 0;
  // From depth 0 the subfolder a is at 1 and b at 2, well inside the limit.
  resetItemsInside(handle.get(), folder, 0, failures);
  EXPECT_EQ(failures, 0);
  // The count is added to and not reset, so the three calls read 0, 1 and 2. Depth 17 fails at
  // once; from 16 the folder is listed and a, at 17, is the one failure.
  resetItemsInside(handle.get(), folder, 17, failures);
  EXPECT_EQ(failures, 1) << "too deep: counted, not entered";
  resetItemsInside(handle.get(), folder, 16, failures);
  EXPECT_EQ(failures, 2) << "depth 16 lists the folder, its subfolder is too deep";
  EXPECT_EQ(readFileBytes(childPath(folder, L"a\\b\\c.txt")), "c");
}

TEST(DataFolderList, PassesTheProtectedTestSoAFolderIsNotRewrittenAtEveryStart) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &sd, nullptr));
  // Takes charge of the block that the conversion allocated. dacl, fetched below, points into it
  // and is usable only while this object lives.
  LocalMemory descriptor(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  EXPECT_EQ(dacl->AceCount, 3);
  EXPECT_TRUE(daclIsProtected(dacl)) << "users may read but not write";
  // daclIsProtected receives only the list and cannot see this flag, which belongs to the
  // descriptor and blocks entries inherited from the parent folder.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from above";
}

TEST(DataFolderMessage, NamesTheMachineFolderAndTheFix) {
  const std::wstring message = dataFolderRefusedMessage();
  EXPECT_EQ(message.rfind(L"Corvantis's service cannot start: its data folder is not safe (see the Application "
                          L"log).\n\nThe folder " + programDataDir() + L" is a link",
                          0),
            0u);
  EXPECT_NE(message.find(L"(or \"Corvantis.exe --install-service\" as administrator)"), std::wstring::npos);
  const std::wstring ending = L"Windows Application log (source Corvantis).";
  // The subtraction below is unsigned: a message shorter than the ending would wrap around and
  // make substr throw.
  ASSERT_GT(message.size(), ending.size());
  EXPECT_EQ(message.substr(message.size() - ending.size()), ending);
}

TEST(DataFolderJournal, ARefusedFolderIsNeverResumedFrom) {
  test::TempFolder folder;
  std::vector<std::wstring> released;
  // The hook holds a reference to released, so the previous one must be back in place before this
  // test returns. The 3 is an arbitrary count that shows the hook's result is passed through.
  auto previous = test_seams::setJournalRelease([&released](const std::wstring& path) {
    released.push_back(path);
    return 3u;
  });
  DataFolderCheck refused;
  refused.usable = false;
  // A result of 0 alone could also mean an empty journal, so the next line checks that the release
  // was not called at all.
  EXPECT_EQ(releaseJournalAtServiceStart(folder.path(), refused), 0u);
  EXPECT_TRUE(released.empty());
  DataFolderCheck usable;
  usable.usable = true;
  EXPECT_EQ(releaseJournalAtServiceStart(folder.path(), usable), 3u);
  EXPECT_EQ(released, std::vector<std::wstring>{folder.path()});
  // An empty path gives 0 even with a usable check.
  EXPECT_EQ(releaseJournalAtServiceStart(L"", usable), 0u);
  test_seams::setJournalRelease(previous);
}

}  // namespace
}  // namespace corvantis::service
