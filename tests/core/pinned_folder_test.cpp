/*
 * Tests keeping a folder open by handle: pinning and releasing it, the reasons for refusing it,
 * the fallback to weaker access, opening children by plain name, and listing through the handle.
 * The tests work in a real temporary folder, and a seam replaces the file-opening call or the
 * attribute query where the disk cannot supply the case. A seam must be set before the call it is
 * meant for: ahead of open for the folder itself, after it for a child only. Folder errors are
 * read from lastError, child errors from GetLastError.
 */
#include "core/pinned_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/protected_files.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::writeFileBytes;

// True for files and folders alike; any failed query counts as absent.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The real call behind the createFile seams, which record, refuse or redirect a request before
// passing it on.
HANDLE realCreate(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Wine cannot make junctions or symbolic links: the attribute query reports one instead.
PinnedFolderSeam reportReparsePoint(DWORD attributes, DWORD tag) {
  PinnedFolderSeam seam;
  // The handle is ignored, so the answer applies to whatever is checked next, folder or child. The
  // two values are captured by copy because the seam outlives this function.
  seam.attributeTag = [attributes, tag](HANDLE, FILE_ATTRIBUTE_TAG_INFO& info) {
    info.FileAttributes = attributes;
    info.ReparseTag = tag;
    return true;
  };
  return seam;
}

class PinnedFolderTest : public ::testing::Test {
 protected:
  TempFolder temp;
  // Uses temp in its initializer, so it has to stay declared after it.
  std::wstring folder = temp.child(L"Pinned Folder");
  void SetUp() override { ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)); }
};

TEST_F(PinnedFolderTest, PinsAnExistingFolderByItsFinalPath) {
  PinnedFolder pinned;
  pinned.lastError = 1234;
  // Other spelling and a trailing separator: the pinned path is the final path of the handle.
  std::wstring spelled = temp.child(L"PINNED FOLDER\\");
  EXPECT_EQ(pinned.open(spelled, 0), FolderProblem::none);
  EXPECT_TRUE(pinned.isOpen());
  EXPECT_TRUE(pinned.canList);
  EXPECT_TRUE(pathsEqual(pinned.path, folder)) << pinned.path;
  EXPECT_EQ(pinned.lastError, 1234u) << "kept until an open fails";

  pinned.close();
  EXPECT_FALSE(pinned.isOpen());
  EXPECT_TRUE(pinned.path.empty());
}

TEST_F(PinnedFolderTest, APinnedFolderCannotBeRemovedOrRenamed) {
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
  std::wstring moved = temp.child(L"moved");
  // Windows allows a rename or removal only if the open handles share delete access, which the pin
  // does not grant. The same rename succeeds after close, so the handle was the obstacle.
  EXPECT_FALSE(MoveFileW(folder.c_str(), moved.c_str()));
  EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
  EXPECT_TRUE(exists(folder));
  pinned.close();
  EXPECT_TRUE(MoveFileW(folder.c_str(), moved.c_str())) << "free again once closed";
}

TEST_F(PinnedFolderTest, ProblemsOfThePath) {
  std::wstring file = temp.child(L"plain.txt");
  ASSERT_TRUE(writeFileBytes(file, "x"));
  struct Case {
    std::wstring path;
    FolderProblem problem;
  } cases[] = {
      {temp.child(L"missing"), FolderProblem::missing},
      {temp.child(L"missing\\deeper"), FolderProblem::missing},
      {file, FolderProblem::notAFolder},
  };
  for (const auto& c : cases) {
    PinnedFolder pinned;
    // Pinning a good folder first means the failed open below must also give up the earlier pin,
    // both the handle and the path.
    ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
    EXPECT_EQ(pinned.open(c.path, 0), c.problem) << c.path;
    EXPECT_FALSE(pinned.isOpen()) << c.path;
    EXPECT_TRUE(pinned.path.empty());
  }
  PinnedFolder missing;
  missing.open(temp.child(L"missing"), 0);
  // Which of the two codes arrives depends on the platform and on which part of the path is
  // absent; both count as missing.
  EXPECT_TRUE(missing.lastError == ERROR_FILE_NOT_FOUND || missing.lastError == ERROR_PATH_NOT_FOUND) << missing.lastError;
}

TEST_F(PinnedFolderTest, LinksAreRefusedOtherReparsePointsAccepted) {
  struct Case {
    DWORD attributes;
    DWORD tag;
    FolderProblem problem;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT, FolderProblem::link},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, FolderProblem::link},
      {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, FolderProblem::link},
      // A cloud or deduplicated folder is a reparse point that names no other place.
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, FolderProblem::none},
      {FILE_ATTRIBUTE_DIRECTORY, 0, FolderProblem::none},
      // The tag counts only on a reparse point.
      {FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT, FolderProblem::none},
  };
  // The third row lacks the directory bit and still expects link, so for the pinned folder the
  // link check has to come before the folder check.
  for (const auto& c : cases) {
    PinnedFolder pinned;
    // The folder on disk is an ordinary one and only the reported attributes differ. The seam is
    // set before open because that is where they are checked.
    pinned.seam = reportReparsePoint(c.attributes, c.tag);
    EXPECT_EQ(pinned.open(folder, 0), c.problem) << std::hex << c.attributes << " " << c.tag;
    EXPECT_EQ(pinned.isOpen(), c.problem == FolderProblem::none);
    // A refused link is a decision about a folder that did open, not a failed call, so there is no
    // error code to keep.
    EXPECT_EQ(pinned.lastError, 0u);
  }
}

TEST_F(PinnedFolderTest, FallsBackToLessAccessOnlyWhenRefused) {
  // The platform would grant everything; the seam refuses what the case names and records each try.
  struct Case {
    DWORD refused;       // access bits that make an open fail
    DWORD refusalError;
    DWORD extra;
    FolderProblem problem;
    // Compared only when the open succeeds; in the failing rows the value is not read.
    bool canList;
    size_t tries;
  } cases[] = {
      {READ_CONTROL, ERROR_ACCESS_DENIED, 0, FolderProblem::none, true, 2},
      {FILE_LIST_DIRECTORY, ERROR_ACCESS_DENIED, 0, FolderProblem::none, false, 3},
      {READ_CONTROL | FILE_LIST_DIRECTORY, ERROR_SHARING_VIOLATION, 0, FolderProblem::none, false, 4},
      // Listing required: the masks without it are not tried, and every remaining one is refused.
      {FILE_LIST_DIRECTORY, ERROR_ACCESS_DENIED, FILE_LIST_DIRECTORY, FolderProblem::failed, true, 3},
      // Another error ends the tries at once.
      {READ_CONTROL, ERROR_BAD_NETPATH, 0, FolderProblem::failed, true, 1},
      {SYNCHRONIZE, ERROR_PATH_NOT_FOUND, 0, FolderProblem::missing, true, 1},
  };
  // The first three rows show the order of the tries when no extra rights are asked for:
  // READ_CONTROL with listing, listing without READ_CONTROL, READ_CONTROL without listing, then
  // neither. Refusing READ_CONTROL therefore ends at try 2 and can still list, refusing listing
  // ends at try 3, and refusing both ends at try 4. Access denied and a sharing violation lead on
  // to the next try.
  for (const auto& c : cases) {
    std::vector<DWORD> tried;
    PinnedFolder pinned;
    pinned.seam.createFile = [&](const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
      tried.push_back(access);
      EXPECT_EQ(share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE)) << "never delete sharing";
      EXPECT_TRUE(flags & FILE_FLAG_OPEN_REPARSE_POINT) << "never follows a link";
      // One refused bit in the mask is enough to fail the try. The error is set as a real failed
      // call would set it, since it decides whether another try follows.
      if (access & c.refused) {
        SetLastError(c.refusalError);
        return INVALID_HANDLE_VALUE;
      }
      return realCreate(path, access, share, disposition, flags);
    };
    FolderProblem problem = pinned.open(folder, c.extra);
    EXPECT_EQ(problem, c.problem) << "refused " << std::hex << c.refused;
    EXPECT_EQ(tried.size(), c.tries) << "refused " << std::hex << c.refused;
    if (problem == FolderProblem::none) {
      EXPECT_EQ(pinned.canList, c.canList) << "refused " << std::hex << c.refused;
    } else {
      // The code of the failed open has to survive until the caller reads it, also after several
      // tries.
      EXPECT_EQ(pinned.lastError, c.refusalError);
    }
    for (DWORD access : tried) EXPECT_EQ(access & c.extra, c.extra) << "the extra rights are in every try";
  }
}

TEST_F(PinnedFolderTest, OpensAndCreatesPlainChildren) {
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"marks.tsv"), "marks"));
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);

  Handle existing;
  ASSERT_TRUE(pinned.openFile(L"marks.tsv", GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, existing))
      << GetLastError();
  char buffer[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(existing.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "marks");
  // A later open must share the access that earlier handles hold, and the next one shares only
  // read and write.
  existing.reset();  // it holds DELETE, which the next open does not share

  // The name's case need not match the file's.
  Handle otherCase;
  EXPECT_TRUE(pinned.openFile(L"MARKS.TSV", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, otherCase));

  Handle created;
  ASSERT_TRUE(pinned.openFile(L"new.bin", GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, created))
      << GetLastError();
  // Having DELETE access does not remove the file on closing, so it is still there for the check
  // below. Closing it also means that the next failure is due to the existing name, not to a
  // sharing conflict.
  created.reset();
  EXPECT_TRUE(exists(childPath(folder, L"new.bin")));

  Handle again;
  // CREATE_NEW never opens an existing file. The refusal has to leave the handle empty and the
  // system's own error code in place.
  EXPECT_FALSE(pinned.openFile(L"new.bin", GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(again);

  Handle missing;
  EXPECT_FALSE(pinned.openFile(L"missing.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, missing));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PinnedFolderTest, RefusesNamesThatAreNotAPlainChild) {
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
  ASSERT_TRUE(CreateDirectoryW(childPath(folder, L"sub").c_str(), nullptr));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"sub\\inner.txt"), "x"));
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"a.txt"), "x"));
  // Both sub\inner.txt and a.txt exist, so the refusal comes from the form of the name and not
  // from an absent file. Separators would lead out of the pinned folder or below it, and a colon
  // would name a stream or a drive.
  for (const wchar_t* name : {L"", L"sub\\inner.txt", L"sub/inner.txt", L"a.txt:stream", L"C:", L"..\\a.txt"}) {
    Handle file;
    // Clears the code left by the previous round, which would otherwise satisfy the check by
    // itself.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(pinned.openFile(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file)) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
    EXPECT_FALSE(file);
  }
  // A folder that was never opened has no path to join a name to, and it reports the same error as
  // a bad name.
  PinnedFolder closed;
  Handle file;
  EXPECT_FALSE(closed.openFile(L"a.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // A child folder never passes (the platform may already refuse to open it as a file).
  EXPECT_FALSE(pinned.openFile(L"sub", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file));
  EXPECT_FALSE(file);
}

TEST_F(PinnedFolderTest, RefusesChildrenThatAreFoldersOrLinks) {
  ASSERT_TRUE(writeFileBytes(childPath(folder, L"child.txt"), "x"));
  struct Case {
    DWORD attributes;
    DWORD tag;
    DWORD error;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, 0, ERROR_DIRECTORY_NOT_SUPPORTED},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT, ERROR_DIRECTORY_NOT_SUPPORTED},
      {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, ERROR_CANT_ACCESS_FILE},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, ERROR_SUCCESS},
  };
  // For a child the folder check comes first: a junction, which has both bits, gives the folder
  // error, and only a link without the directory bit gives the link error. The deduplicated file
  // passes because its tag names no other place.
  for (const auto& c : cases) {
    PinnedFolder pinned;
    ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
    pinned.seam = reportReparsePoint(c.attributes, c.tag);  // now for the child only
    Handle file;
    bool ok = pinned.openFile(L"child.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file);
    EXPECT_EQ(ok, c.error == ERROR_SUCCESS) << std::hex << c.attributes << " " << c.tag;
    // A refused child must not hand out its handle, even though the file itself was opened.
    EXPECT_EQ(file.valid(), ok);
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_TRUE(exists(childPath(folder, L"child.txt"))) << "an opened child is never deleted";
}

TEST_F(PinnedFolderTest, AChildThatResolvesElsewhereIsRefusedAndANewOneDeleted) {
  // Stands in for a short 8.3 name or a trailing dot: the name opens a file whose final path is
  // not the one that was asked for.
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
  const std::wstring elsewhere = childPath(folder, L"elsewhere.bin");
  // Ignores the requested path, so it may be set only after the folder is pinned; otherwise the
  // folder open would be redirected too.
  pinned.seam.createFile = [&](const std::wstring&, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return realCreate(elsewhere, access, share, disposition, flags);
  };
  Handle file;
  // The call really creates elsewhere.bin, and its final path then differs from the asked.bin that
  // was requested. DELETE is among the requested rights, and the new file is expected to be gone
  // afterwards.
  EXPECT_FALSE(pinned.openFile(L"asked.bin", GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
  EXPECT_FALSE(file);
  EXPECT_FALSE(exists(elsewhere)) << "the file created under the wrong name is removed again";

  // An existing file reached that way is refused but left alone.
  ASSERT_TRUE(writeFileBytes(elsewhere, "keep"));
  // The same mismatch, but with OPEN_EXISTING the file was there before the call, so removing it
  // would destroy someone's data. Comparing the content proves both that it still exists and that
  // it was not changed.
  EXPECT_FALSE(pinned.openFile(L"asked.bin", GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
  EXPECT_EQ(readFileBytes(elsewhere), "keep");
}

TEST_F(PinnedFolderTest, AShortNameIsRefused) {
  std::wstring longName = childPath(folder, L"a rather long file name.txt");
  ASSERT_TRUE(writeFileBytes(longName, "x"));
  wchar_t shortPath[MAX_PATH] = {};
  DWORD n = GetShortPathNameW(longName.c_str(), shortPath, MAX_PATH);
  std::wstring shortName = n ? std::wstring(shortPath, n) : L"";
  // Keeps only the last part of the path. If the lookup failed, the string is empty, the search
  // returns npos, npos + 1 wraps to 0, and the result is empty again, which leads to the skip
  // below.
  shortName = shortName.substr(shortName.find_last_of(L'\\') + 1);
  if (shortName.empty() || shortName == L"a rather long file name.txt") GTEST_SKIP() << "no short names here";
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, 0), FolderProblem::none);
  Handle file;
  // Some platforms report the final path with the short name still in it. There is then no
  // mismatch to detect, so the test is skipped rather than failed.
  if (pinned.openFile(shortName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file)) {
    GTEST_SKIP() << "the short name " << shortName << " opens a file whose final path keeps it";
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME)) << shortName;
}

TEST_F(PinnedFolderTest, ListsEveryEntryButTheDots) {
  PinnedFolder pinned;
  ASSERT_EQ(pinned.open(folder, FILE_LIST_DIRECTORY), FolderProblem::none);
  // The old entry must disappear: the listing replaces the contents of the vector. An empty folder
  // is a success with no entries, which also shows that the dot entries are left out.
  std::vector<FolderEntry> entries{{L"stale", 0}};
  EXPECT_TRUE(listFolderByHandle(pinned.handle.get(), entries));
  EXPECT_TRUE(entries.empty());

  ASSERT_TRUE(writeFileBytes(childPath(folder, L"a.txt"), "a"));
  ASSERT_TRUE(CreateDirectoryW(childPath(folder, L"sub").c_str(), nullptr));
  // Enough entries to need more than one batch of the 64 KiB buffer.
  std::vector<std::wstring> expected = {L"a.txt", L"sub"};
  // Each name has 40 fixed characters and one to three digits, at two bytes a character, so the
  // names alone take about 51,000 bytes. The fixed part of each record, with its times, sizes and
  // attributes, carries the total past 64 KiB.
  for (int i = 0; i < 600; ++i) {
    std::wstring name = L"file-with-a-fairly-long-name-number-" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(writeFileBytes(childPath(folder, name), ""));
    expected.push_back(name);
  }
  // A new handle starts at the first entry, whatever position the earlier listing left on the old
  // one.
  PinnedFolder fresh;
  ASSERT_EQ(fresh.open(folder, FILE_LIST_DIRECTORY), FolderProblem::none);
  ASSERT_TRUE(listFolderByHandle(fresh.handle.get(), entries));
  std::vector<std::wstring> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, e.name == L"sub") << e.name;
  }
  // The order of entries depends on the file system, so both lists are sorted; comparing them
  // whole also reveals duplicated or lost entries where two batches meet.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  EXPECT_FALSE(listFolderByHandle(nullptr, entries));
}

TEST(FolderProblemTextTest, Texts) {
  struct Case {
    FolderProblem problem;
    DWORD error;
    const wchar_t* text;
  } cases[] = {
      {FolderProblem::none, 5, L""},
      {FolderProblem::missing, 2, L"no longer exists"},
      {FolderProblem::notAFolder, 0, L"is a file, not a folder"},
      {FolderProblem::link, 0,
       L"is a link to another place (a junction or directory link): Corvantis does not follow it"},
      {FolderProblem::failed, 5, L"cannot be opened (error 5)"},
      {FolderProblem::failed, 0xC0000022, L"cannot be opened (error 3221225506)"},
      {static_cast<FolderProblem>(9), 32, L"cannot be opened (error 32)"},
  };
  // The error number appears only in the rows for failed and for the value outside the enum, which
  // gets the same text. It is printed as an unsigned decimal: 0xC0000022 gives 3221225506, not a
  // negative number. With none, an error of 5 still gives an empty text.
  for (const auto& c : cases) EXPECT_EQ(folderProblemText(c.problem, c.error), c.text);
}

}  // namespace
}  // namespace corvantis
