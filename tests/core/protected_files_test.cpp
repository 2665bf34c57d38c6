/*
 * Exercises the code that decides whether files can be believed and protected: path comparison,
 * the rule for data files, owner-checked reads, owner and access-list tests, and copying and
 * deletion. Pure rules run from tables of cases, while the rest act on real files in temporary
 * folders and then look at the result on disk or through a separate Windows call. Where the
 * outcome depends on the platform or the account, a test works out its expectation from the file's
 * real owner or skips. The service account is state shared by the owner checks, so the test that
 * sets it clears it again.
 */
#include "core/protected_files.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::ScopedDataDir;
using test::TempFolder;
using test::writeFileBytes;

// A failed attribute query counts as absent, whatever the reason for the failure. A name with a
// stream suffix can be passed too, which the stream test uses.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Backup semantics are what let CreateFileW open a folder as well as a file. Sharing everything,
// deletion included, keeps this handle from blocking a rename or delete by the code under test
// while it is open.
Handle openForAttributes(const std::wstring& path, DWORD access) {
  return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// --- Paths ---

TEST(ProtectedPathsTest, ChildPath) {
  // A separator is added only if the folder does not already end in a slash or backslash, and the
  // slashes already present are not converted. An empty folder still gets one, so the result is
  // "\a.txt" and not a bare name.
  struct Case {
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\data", L"a.txt", L"C:\\data\\a.txt"},
      {L"C:\\data\\", L"a.txt", L"C:\\data\\a.txt"},
      {L"C:/data/", L"a.txt", L"C:/data/a.txt"},
      {L"C:\\", L"a.txt", L"C:\\a.txt"},
      {L"", L"a.txt", L"\\a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(childPath(c.folder, c.name), c.expected) << c.folder;
}

TEST(ProtectedPathsTest, StripTrailingSlashesKeepsADriveRoot) {
  // A drive root must keep one separator, because "C:" alone means the current folder of that
  // drive. So "C:\\" with two backslashes shrinks to "C:\", while a string of just two backslashes
  // is left as it is.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"C:\\data\\\\", L"C:\\data"}, {L"C:\\data/\\", L"C:\\data"}, {L"C:\\", L"C:\\"},
      {L"C:\\\\", L"C:\\"},           {L"\\\\", L"\\\\"},          {L"", L""},
      {L"C:\\data", L"C:\\data"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTrailingSlashes(c.in), c.out) << c.in;
}

TEST(ProtectedPathsTest, IsUncPath) {
  // Both leading characters must be backslashes: a single one, or a forward slash followed by a
  // backslash, does not count.
  EXPECT_TRUE(isUncPath(L"\\\\server\\share"));
  EXPECT_TRUE(isUncPath(L"\\\\"));
  EXPECT_FALSE(isUncPath(L"\\"));
  EXPECT_FALSE(isUncPath(L"C:\\x"));
  EXPECT_FALSE(isUncPath(L"/\\server"));
}

TEST(ProtectedPathsTest, PathsEqual) {
  // Case and trailing separators are ignored, also for letters outside ASCII: the last row pairs a
  // capital and a small a-umlaut. The comparison covers the whole name, so "Data" and "Data2"
  // differ.
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"C:\\Data", L"c:\\data\\", true},
      {L"C:\\Data\\\\", L"C:\\DATA", true},
      {L"C:\\", L"c:\\", true},
      {L"C:\\Data", L"C:\\Data2", false},
      {L"", L"", false},  // an empty first path is never a match
      {L"C:\\x", L"", false},
      {L"C:\\\u00c4", L"c:\\\u00e4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsEqual(c.a, c.b), c.equal) << c.a << L" | " << c.b;
}

TEST(ProtectedPathsTest, PathIsWithin) {
  // A shared beginning is not enough: the path must equal the folder or continue with a separator
  // after it. That is why "C:\Data\sub" is within "C:\Data" and "C:\Data2\a.txt" is not. An empty
  // path or an empty folder gives false.
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
    bool within;
  } cases[] = {
      {L"C:\\Data\\sub\\a.txt", L"C:\\Data", true},
      {L"C:\\Data\\sub", L"c:\\DATA\\", true},
      {L"c:\\data", L"C:\\Data", true},  // the folder itself, other case
      {L"C:\\Data2\\a.txt", L"C:\\Data", false},  // a sibling that merely begins with the name
      {L"C:\\Dat", L"C:\\Data", false},
      {L"C:\\a.txt", L"C:\\", true},  // a drive root keeps its separator
      {L"C:\\a.txt", L"", false},
      {L"", L"C:\\Data", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathIsWithin(c.path, c.folder), c.within) << c.path << L" in " << c.folder;
}

TEST(ProtectedPathsTest, FinalAndLongPathOfARealFile) {
  TempFolder temp;
  std::wstring file = temp.child(L"A Long File Name.txt");
  ASSERT_TRUE(writeFileBytes(file, "x"));
  Handle handle = openForAttributes(file, FILE_READ_ATTRIBUTES);
  ASSERT_TRUE(handle);
  std::wstring final = finalPathOfHandle(handle.get());
  // The temporary folder may be named in short 8.3 form, while the path taken from a handle is
  // not, so the expected side goes through longPath first.
  EXPECT_TRUE(pathsEqual(final, longPath(file))) << final;
  // Searching backwards from position 0 can match only at the start, so this says that the result
  // does not begin with the "\\?\" prefix.
  EXPECT_NE(final.rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(finalPathOfHandle(nullptr), L"");

  std::wstring missing = temp.child(L"missing\\x.txt");
  // A path that does not exist cannot be expanded and comes back unchanged, not empty.
  EXPECT_EQ(longPath(missing), missing);
}

// --- Data-file protection rule ---

TEST(DataFilesNeedProtectionTest, OnlyFilesDirectlyInTheMachineFolderOfAnElevatedProcess) {
  const std::wstring machine = L"C:\\ProgramData\\Corvantis";
  // Three things must hold: the process is elevated, a machine folder is known, and the file's
  // direct parent is that folder. The parent is judged after slashes, case and ".." are evened
  // out, so "x\..\autorun_marks.tsv" still counts, while "logs\a.log" lies one level too deep.
  struct Case {
    const wchar_t* path;
    bool elevated;
    const wchar_t* machineFolder;
    bool expected;
  } cases[] = {
      {L"C:\\ProgramData\\Corvantis\\autorun_marks.tsv", true, machine.c_str(), true},
      {L"c:\\programdata\\CORVANTIS\\autorun_marks.tsv", true, machine.c_str(), true},
      {L"C:/ProgramData/Corvantis/autorun_marks.tsv", true, machine.c_str(), true},
      {L"C:\\ProgramData\\Corvantis\\x\\..\\autorun_marks.tsv", true, machine.c_str(), true},
      {L"C:\\ProgramData\\Corvantis\\autorun_marks.tsv", true, L"C:\\ProgramData\\Corvantis\\", true},
      {L"C:\\ProgramData\\Corvantis\\autorun_marks.tsv", false, machine.c_str(), false},
      {L"C:\\ProgramData\\Corvantis\\logs\\a.log", true, machine.c_str(), false},
      {L"C:\\ProgramData\\Corvantis2\\autorun_marks.tsv", true, machine.c_str(), false},
      {L"C:\\Users\\me\\AppData\\Roaming\\Corvantis\\autorun_marks.tsv", true, machine.c_str(), false},
      {L"C:\\ProgramData\\Corvantis\\autorun_marks.tsv", true, L"", false},
      {L"C:\\autorun_marks.tsv", true, L"C:\\", true},  // the root is the parent of a file at the root
      {L"autorun_marks.tsv", true, machine.c_str(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataFilesNeedProtection(c.path, c.elevated, c.machineFolder), c.expected) << c.path;
  }
}

TEST(DataFilesNeedProtectionTest, ATestDataFolderIsNotTheMachineFolder) {
  ScopedDataDir data;
  // Elevation and machine folder are left to their defaults here. The answer must be false in an
  // elevated run too, because the data folder is a different one.
  EXPECT_FALSE(dataFilesNeedProtection(data.path() + L"\\autorun_marks.tsv"));
}

// --- Owner-checked reads ---

class ReadOwnedFileTest : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from data, and untrusted from path, and
  // members are initialised in the order of their declaration.
  ScopedDataDir data;
  std::wstring path = data.path() + L"\\autorun_marks.tsv";
  std::wstring untrusted = path + L".untrusted";
  // Lets a test show that the owner was or was not asked, which the result value alone cannot
  // tell.
  int ownerTestCalls = 0;
  OwnerTest owner(bool accept) {
    // The lambda holds a pointer to the fixture for the counter, so it must not outlive the test.
    // The answer is captured by value because the parameter is gone once owner() returns.
    return [this, accept](HANDLE file) {
      ++ownerTestCalls;
      EXPECT_TRUE(file != nullptr && file != INVALID_HANDLE_VALUE);
      return accept;
    };
  }
};

TEST_F(ReadOwnedFileTest, WithoutOwnerTestTheContentsAreRead) {
  ASSERT_TRUE(writeFileBytes(path, "line 1\r\nline 2\r\n"));
  std::string bytes = "stale";
  // The owner test passed here would refuse the file, so an accepted read proves that it is not
  // consulted when the flag is false.
  EXPECT_EQ(readOwnedFile(path, bytes, false, 1024, owner(false)), OwnedRead::accepted);
  EXPECT_EQ(bytes, "line 1\r\nline 2\r\n");
  EXPECT_EQ(ownerTestCalls, 0);
  EXPECT_FALSE(exists(untrusted));
}

TEST_F(ReadOwnedFileTest, AnAcceptedOwnerGetsTheContents) {
  ASSERT_TRUE(writeFileBytes(path, "marks"));
  std::string bytes;
  EXPECT_EQ(readOwnedFile(path, bytes, true, 1024, owner(true)), OwnedRead::accepted);
  EXPECT_EQ(bytes, "marks");
  EXPECT_EQ(ownerTestCalls, 1);
}

TEST_F(ReadOwnedFileTest, AForeignOwnerSetsTheFileAsideReplacingAnOlderCopy) {
  // With an older copy already under the target name, a move that does not replace would fail and
  // leave the foreign file in place.
  ASSERT_TRUE(writeFileBytes(untrusted, "older set-aside copy"));
  ASSERT_TRUE(writeFileBytes(path, "planted by someone else"));
  std::string bytes = "stale";
  EXPECT_EQ(readOwnedFile(path, bytes, true, 1024, owner(false)), OwnedRead::setAside);
  // The caller gets none of the refused contents, and the earlier value of the string is wiped as
  // well.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(readFileBytes(untrusted), "planted by someone else");
}

TEST_F(ReadOwnedFileTest, TheRealOwnerTestDecidesBySystemOrAdministrators) {
  // Under Wine every file belongs to the Wine user, so this takes the set-aside path there; on
  // Windows an elevated test's files belong to Administrators and are read.
  ASSERT_TRUE(writeFileBytes(path, "data"));
  bool ownerAccepted = false;
  {
    // This handle is closed at the end of the block, so the read below runs with no other handle
    // of the test on the file.
    Handle file = openForAttributes(path, READ_CONTROL);
    ASSERT_TRUE(file);
    ownerAccepted = ownerIsSystemOrAdmins(file.get());
  }
  std::string bytes;
  OwnedRead result = readOwnedFile(path, bytes, true, 1024);
  if (ownerAccepted) {
    EXPECT_EQ(result, OwnedRead::accepted);
    EXPECT_EQ(bytes, "data");
  } else {
    EXPECT_EQ(result, OwnedRead::setAside);
    EXPECT_EQ(readFileBytes(untrusted), "data");
    EXPECT_FALSE(exists(path));
  }
}

TEST_F(ReadOwnedFileTest, AMissingFileIsNotOpenedAndNothingIsMoved) {
  std::string bytes = "stale";
  // There is no handle to examine when the open fails, so the owner test is not called, and a
  // missing file is reported apart from one that was set aside.
  EXPECT_EQ(readOwnedFile(path, bytes, true, 1024, owner(false)), OwnedRead::notOpened);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(ownerTestCalls, 0);
  EXPECT_FALSE(exists(untrusted));
}

TEST_F(ReadOwnedFileTest, AFileLargerThanTheLimitIsUnreadableNotEmpty) {
  // Callers rebuild their state from an "accepted" empty read and save it over the real file;
  // the size refusal must be told apart from an empty file.
  struct Case {
    // The limit is inclusive: 10 bytes pass with a limit of 10 and 11 do not. With a limit of 0
    // only an empty file is accepted.
    std::string content;
    std::uint64_t limit;
    OwnedRead expected;
  } cases[] = {
      {std::string(11, 'x'), 10, OwnedRead::unreadable},
      {std::string(10, 'x'), 10, OwnedRead::accepted},
      {std::string(), 10, OwnedRead::accepted},
      {std::string(1, 'x'), 0, OwnedRead::unreadable},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileBytes(path, c.content));
    std::string bytes = "stale";
    // The size rule must give the same result with and without the owner check. An oversized file
    // yields an empty string but is not moved, since its owner is not in doubt.
    for (bool ownerRequired : {false, true}) {
      EXPECT_EQ(readOwnedFile(path, bytes, ownerRequired, c.limit, owner(true)), c.expected)
          << c.content.size() << " bytes, limit " << c.limit;
      EXPECT_EQ(bytes, c.expected == OwnedRead::accepted ? c.content : std::string());
      EXPECT_EQ(readFileBytes(path), c.content) << "the file stays where it is";
    }
  }
  EXPECT_FALSE(exists(untrusted));
}

TEST_F(ReadOwnedFileTest, AFolderInTheFilesPlaceIsSetAsideWhenTheOwnerCounts) {
  // Opening a folder as a file is refused with access denied; with the owner test that counts as
  // untrusted, without it as not opened.
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  std::string bytes;
  OwnedRead plain = readOwnedFile(path, bytes, false, 1024, owner(true));
  EXPECT_EQ(plain, OwnedRead::notOpened);
  // This relies on readOwnedFile leaving the error of the failed open behind. Only access denied
  // leads to the set-aside checked next, so with another error there is nothing to test.
  if (GetLastError() != ERROR_ACCESS_DENIED) GTEST_SKIP() << "this platform opens a folder with another error";
  EXPECT_EQ(readOwnedFile(path, bytes, true, 1024, owner(true)), OwnedRead::setAside);
  // The refused open gives no handle, so the folder is moved without the owner test being asked,
  // even though that test would have accepted.
  EXPECT_EQ(ownerTestCalls, 0);
  EXPECT_TRUE(exists(untrusted));
  EXPECT_FALSE(exists(path));
}

// --- Owners and access lists ---

// The owner of a file as text, read by name through another API than the one under test.
std::wstring ownerTextOf(const std::wstring& path) {
  DWORD size = 0;
  // With no buffer this call is expected to fail; its purpose is to fill in the size needed.
  GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &size);
  // At least one byte, so that data() points at real storage even if the size query gave 0.
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, buffer.data(), size, &size)) return L"";
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // The owner pointer refers to memory inside the buffer, so the buffer must stay alive until the
  // SID has been turned into text.
  if (!GetSecurityDescriptorOwner(buffer.data(), &owner, &defaulted) || !owner) return L"";
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text)) return L"";
  // Windows allocated the text, and this object frees it on return. The returned string is built
  // before that happens, so it copies from memory that is still valid.
  LocalMemory memory(text);
  return text;
}

TEST(OwnerTest, OwnerIsSidComparesWithTheFilesOwner) {
  TempFolder temp;
  std::wstring file = temp.child(L"owned.txt");
  ASSERT_TRUE(writeFileBytes(file, "x"));
  Handle handle = openForAttributes(file, READ_CONTROL);
  ASSERT_TRUE(handle);
  std::wstring owner = ownerTextOf(file);
  ASSERT_FALSE(owner.empty());
  EXPECT_TRUE(ownerIsSid(handle.get(), owner)) << owner;
  EXPECT_FALSE(ownerIsSid(handle.get(), L""));
  EXPECT_FALSE(ownerIsSid(handle.get(), L"not a sid"));
  // Picks an account that surely differs from the owner: S-1-5-18 normally, or S-1-5-19 if the
  // file already belongs to S-1-5-18.
  EXPECT_FALSE(ownerIsSid(handle.get(), owner == L"S-1-5-18" ? L"S-1-5-19" : L"S-1-5-18"));
  // These are the well-known SIDs of the local system account and the Administrators group. The
  // expectation follows the real owner, so the test holds for elevated and ordinary users alike.
  const bool systemOrAdmins = owner == L"S-1-5-18" || owner == L"S-1-5-32-544";
  EXPECT_EQ(ownerIsSystemOrAdmins(handle.get()), systemOrAdmins) << owner;
  // One more trusted account: the owner itself passes, any other account changes nothing.
  EXPECT_TRUE(ownerIsSystemAdminsOr(handle.get(), owner));
  EXPECT_EQ(ownerIsSystemAdminsOr(handle.get(), L"S-1-5-21-1-2-3-4"), systemOrAdmins);
  EXPECT_EQ(ownerIsSystemAdminsOr(handle.get(), L""), systemOrAdmins);
}

TEST(AclTest, OneMoreTrustedAccountMayWrite) {
  TempFolder temp;
  std::wstring file = temp.child(L"mine.txt");
  ASSERT_TRUE(writeFileBytes(file, "x"));
  Handle handle = openForAttributes(file, READ_CONTROL);
  ASSERT_TRUE(handle);
  // The file's own user may write it: trusting that user is what makes the difference.
  const std::wstring owner = ownerTextOf(file);
  // An empty, unrelated or malformed extra account must neither widen nor narrow the verdict, so
  // each is compared with the plain check and not with a fixed value.
  EXPECT_EQ(aclIsProtectedFor(handle.get(), L""), aclIsProtected(handle.get()));
  EXPECT_EQ(aclIsProtectedFor(handle.get(), L"S-1-5-21-1-2-3-4"), aclIsProtected(handle.get()));
  EXPECT_EQ(aclIsProtectedFor(handle.get(), L"not a sid"), aclIsProtected(handle.get()));
  EXPECT_TRUE(aclIsProtectedFor(handle.get(), owner)) << "a file in the user's own temporary folder";
  // An unusable handle is refused even when the extra account is one that would pass.
  EXPECT_FALSE(aclIsProtectedFor(nullptr, owner));
}

TEST(OwnerTest, TheServicesAccountCountsLikeSystemWhileItIsSet) {
  TempFolder temp;
  const std::wstring file = temp.child(L"service.txt");
  ASSERT_TRUE(writeFileBytes(file, "kept"));
  const std::wstring owner = ownerTextOf(file);
  // With such an owner the file would pass before the service account is set, and the change from
  // refused to accepted could not be seen.
  if (owner == L"S-1-5-18" || owner == L"S-1-5-32-544") GTEST_SKIP() << "the file already has an accepted owner";
  Handle handle = openForAttributes(file, READ_CONTROL);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(ownerIsSystemOrAdmins(handle.get()));
  std::string bytes;
  setServiceAccount(owner);
  EXPECT_TRUE(ownerIsSystemOrAdmins(handle.get()));
  EXPECT_EQ(readOwnedFile(file, bytes, true, 100), OwnedRead::accepted);
  EXPECT_EQ(bytes, "kept");
  setServiceAccount(L"S-1-5-21-9-9-9-9999");  // another account: not the owner
  EXPECT_FALSE(ownerIsSystemOrAdmins(handle.get()));
  // Clearing the account takes the acceptance away at once and leaves no extra account behind for
  // later tests in the same process.
  setServiceAccount(L"");
  EXPECT_FALSE(ownerIsSystemOrAdmins(handle.get()));
  // This stays last because it renames the file. The handle opened above is still open at this
  // point and allows the rename because it shares deletion.
  EXPECT_EQ(readOwnedFile(file, bytes, true, 100), OwnedRead::setAside);
}

TEST(OwnerTest, AFailedQueryIsNeverAnAcceptedOwner) {
  // Without a handle neither owner nor access list can be queried, and each check must answer
  // false, so that an error never passes for approval.
  EXPECT_FALSE(ownerIsSystemOrAdmins(nullptr));
  EXPECT_FALSE(ownerIsSid(nullptr, L"S-1-5-18"));
  EXPECT_FALSE(aclIsProtected(nullptr));
}

TEST(AclTest, DaclIsProtectedAcceptsOnlyEntriesThatCannotWrite) {
  // Each entry reads as type, flags, rights and, last, the account. The same letters change
  // meaning with their place: WD is Everyone as an account but WRITE_DAC as a right. Full access
  // is fine for SY and BA, the system and Administrators; for other accounts a single right that
  // can change, delete or take over the object makes the list unprotected.
  struct Case {
    const wchar_t* sddl;
    bool expected;
  } cases[] = {
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {L"D:(A;;FR;;;WD)(A;;FA;;;SY)", true},  // read-only for everyone
      {L"D:(A;;0x1200a9;;;BU)", true},        // read and execute
      {L"D:(D;;FA;;;WD)(A;;FA;;;BA)", true},   // a deny entry
      {L"D:(A;OICIIO;FA;;;BU)", true},         // inherit-only: not for this object
      {L"D:", true},                           // an empty DACL grants nothing
      {L"D:(A;;FA;;;WD)", false},
      {L"D:(A;;0x2;;;BU)", false},     // FILE_WRITE_DATA
      {L"D:(A;;0x4;;;BU)", false},     // FILE_APPEND_DATA
      {L"D:(A;;0x100;;;BU)", false},   // FILE_WRITE_ATTRIBUTES
      {L"D:(A;;0x40;;;BU)", false},    // FILE_DELETE_CHILD
      {L"D:(A;;SD;;;BU)", false},      // DELETE
      {L"D:(A;;WD;;;BU)", false},      // WRITE_DAC
      {L"D:(A;;WO;;;BU)", false},      // WRITE_OWNER
      {L"D:(A;;GA;;;BU)", false},
      {L"D:(A;;GW;;;BU)", false},
      {L"D:(A;OICI;FA;;;SY)(A;OICI;0x2;;;AU)", false},  // inherited to children and valid here too
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr)) << c.sddl;
    // Frees the descriptor at the end of each round. The DACL fetched below points into it, so it
    // must live until the check is done.
    LocalMemory memory(sd);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // The row "D:" has a DACL that is present but empty, which grants nothing. That differs from a
    // null DACL, which grants everything and is tested after the loop.
    ASSERT_TRUE(present) << c.sddl;
    EXPECT_EQ(daclIsProtected(dacl), c.expected) << c.sddl;
  }
  EXPECT_FALSE(daclIsProtected(nullptr)) << "a null DACL lets everyone in";
}

TEST(AclTest, ProtectHandleReplacesAWritableDacl) {
  TempFolder temp;
  std::wstring folder = temp.child(L"protected");
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The folder starts with full access for ordinary users, so the first check below has to find it
  // unprotected.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;BU)(A;OICI;FA;;;SY)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  LocalMemory memory(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &attributes));
  // Replacing the access list needs WRITE_DAC and changing the owner needs WRITE_OWNER;
  // READ_CONTROL is for the checks before and after.
  Handle handle = openForAttributes(folder, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(aclIsProtected(handle.get())) << "others may write";
  bool protectedNow = protectHandle(handle.get());
  // Success is reported only when it holds: under Wine the owner cannot be set, so it is false there.
  EXPECT_EQ(protectedNow, ownerIsSystemOrAdmins(handle.get()) && aclIsProtected(handle.get()));
  if (!test::platformKeepsFileDacls()) GTEST_SKIP() << "this platform does not keep file DACLs";
  EXPECT_TRUE(aclIsProtected(handle.get())) << "the DACL is replaced and protected";
}

// --- Copying and deleting ---

TEST(CopyFileDataTest, CopiesUpToTheLimitAndRefusesOneByteMore) {
  TempFolder temp;
  // Rows lie on both sides of the inclusive limit, and some pass one mebibyte, so the total is
  // checked over several blocks and not only within the first.
  struct Case {
    size_t size;
    std::uint64_t limit;
    bool copied;
  } cases[] = {
      {0, 0, true},
      {10, 10, true},
      {11, 10, false},
      {1048576 + 1000, 4 * 1048576, true},  // more than one block
      {1048576 + 1, 1048576, false},
      {2 * 1048576, 2 * 1048576, true},
  };
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    // The pattern repeats every 23 bytes, which does not divide a mebibyte: offset 1048576 leaves
    // remainder 6 and holds 'g', not 'a'. A block that is repeated or misplaced therefore shows up
    // in the comparison.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    std::wstring source = temp.child(L"source.bin");
    std::wstring target = temp.child(L"target.bin");
    ASSERT_TRUE(writeFileBytes(source, content));
    {
      Handle from(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      // The target is opened without sharing, so it can be read back only after this block has
      // closed it. CREATE_ALWAYS empties what the previous row left.
      Handle to(CreateFileW(target.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      ASSERT_TRUE(from && to);
      // Clears any earlier error, so the code checked after a refusal must have been set during
      // the copy.
      SetLastError(ERROR_SUCCESS);
      bool ok = copyFileData(from.get(), to.get(), c.limit);
      EXPECT_EQ(ok, c.copied) << c.size << " bytes, limit " << c.limit;
      if (!ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
      }
    }
    if (c.copied) {
      // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
      EXPECT_TRUE(readFileBytes(target) == content) << c.size << " bytes";
    }
  }
}

TEST(CopyFileDataTest, CopiesTheFileTimes) {
  TempFolder temp;
  std::wstring source = temp.child(L"source.bin");
  std::wstring target = temp.child(L"target.bin");
  ASSERT_TRUE(writeFileBytes(source, "abc"));
  // A time long past cannot be mistaken for the one the target gets simply by being written now.
  FILETIME old{};
  old.dwHighDateTime = 0x01d00000;  // 2014
  {
    Handle from(CreateFileW(source.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // Only the last of the three times, the last write, is set; null leaves creation and access
    // time as they are.
    ASSERT_TRUE(SetFileTime(from.get(), nullptr, nullptr, &old));
  }
  {
    Handle from(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    Handle to(CreateFileW(target.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(copyFileData(from.get(), to.get(), 100));
  }
  WIN32_FILE_ATTRIBUTE_DATA info{};
  ASSERT_TRUE(GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);
  EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, old.dwLowDateTime);
}

TEST(CopyFileStreamsTest, CopiesNamedStreamsOfAtMostOneMebibyte) {
  TempFolder temp;
  std::wstring source = temp.child(L"source.txt");
  std::wstring target = temp.child(L"target.txt");
  ASSERT_TRUE(writeFileBytes(source, "main"));
  // The target's main data differs from the source's, so the test would notice if copying the
  // streams also overwrote it.
  ASSERT_TRUE(writeFileBytes(target, "copied main"));
  WIN32_FIND_STREAM_DATA probe{};
  FindHandle streams(FindFirstStreamW(source.c_str(), FindStreamInfoStandard, &probe, 0));
  // Writing the small stream is both the second half of the platform probe and the first piece of
  // test data.
  if (!streams || !writeFileBytes(source + L":small", "zone")) {
    GTEST_SKIP() << "this platform keeps no alternate data streams";  // Wine: FindFirstStreamW fails
  }
  streams.reset();
  // The limit is inclusive: 1048576 bytes are copied, and one byte more leaves the whole stream
  // out instead of cutting it short.
  ASSERT_TRUE(writeFileBytes(source + L":exact", std::string(1048576, 'e')));
  ASSERT_TRUE(writeFileBytes(source + L":large", std::string(1048577, 'l')));
  copyFileStreams(source, target);
  EXPECT_EQ(readFileBytes(target), "copied main") << "the main data is not the streams' business";
  EXPECT_EQ(readFileBytes(target + L":small"), "zone");
  EXPECT_EQ(readFileBytes(target + L":exact").size(), 1048576u);
  EXPECT_FALSE(exists(target + L":large"));
}

TEST(MarkForDeletionTest, ARemovesReadOnlyFileWhenItsLastHandleCloses) {
  TempFolder temp;
  std::wstring path = temp.child(L"old.bin");
  ASSERT_TRUE(writeFileBytes(path, "x"));
  // Windows refuses to delete a read-only file in the classic way, so the function has to deal
  // with the attribute first. That is why the handle below has the right to write attributes
  // besides DELETE.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    Handle file(CreateFileW(path.c_str(), DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    EXPECT_TRUE(markForDeletion(file.get())) << GetLastError();
  }
  EXPECT_FALSE(exists(path));
}

TEST(MarkForDeletionTest, AFailurePutsTheAttributesBackAndKeepsTheError) {
  TempFolder temp;
  std::wstring path = temp.child(L"kept.bin");
  ASSERT_TRUE(writeFileBytes(path, "x"));
  // Two attributes are set so that the file starts in a state which differs from normal; the
  // read-only one must be there again after the failure.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  {
    // No DELETE right: the disposition is refused.
    Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    EXPECT_FALSE(markForDeletion(file.get()));
    // Putting the attributes back happens after the refusal and must not replace its error code,
    // which the caller needs.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
  // Read-only would stop an ordinary delete, so it is removed before the temporary folder goes out
  // of scope.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace corvantis
