// The checks before a user's file is changed, on real folders the test creates. The profile
// folders of the test users and the owner answer come from the test (Wine makes every file the
// Wine user's and cannot create links; the pinned folder's own seam stands in for a link).
#include "autostart/userenv/user_files.h"

#include <gtest/gtest.h>

#include "autostart/analysis_platform.h"
#include "core/protected_files.h"
#include "support/temp_folder.h"

namespace corvantis::userenv {
namespace {

// Each of these SIDs has 19 characters; the registry seam below relies on that length when it
// compares the end of a key path.
const wchar_t kAnna[] = L"S-1-5-21-7-7-7-1001";
const wchar_t kBert[] = L"S-1-5-21-7-7-7-1002";
const wchar_t kNoProfile[] = L"S-1-5-21-7-7-7-1003";

// Gives each test real folders for Anna and a shared one outside both profiles, and replaces just
// the platform calls that tell who a user is and who owns a folder. Opening and comparing folders
// stays real.
class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    annaProfile_ = root_ + L"\\anna";
    startup_ = annaProfile_ + L"\\Start Menu\\Startup";
    other_ = root_ + L"\\shared";
    // The order matters: CreateDirectoryW makes only the last part of a path, so each parent has
    // to come before its child.
    for (const std::wstring& f : {annaProfile_, annaProfile_ + L"\\Start Menu", startup_, other_}) {
      ASSERT_TRUE(CreateDirectoryW(f.c_str(), nullptr)) << f;
    }
    ASSERT_TRUE(test::writeFileBytes(root_ + L"\\file.txt", "x"));

    autostart::AnalysisPlatform platform = autostart::realAnalysisPlatform();
    // Stands in for the profile list: any HKLM key path that ends in a known SID has a
    // ProfileImagePath. The third user gets false, which means no profile.
    platform.readString = [this](HKEY root, const std::wstring& subkey, REGSAM, const std::wstring& name,
                                 std::wstring& out) {
      out.clear();
      if (root != HKEY_LOCAL_MACHINE || name != L"ProfileImagePath") return false;
      // The size test comes first because size() - 19 would wrap round on a shorter path.
      if (subkey.size() > 19 && subkey.compare(subkey.size() - 19, 19, kAnna) == 0) {
        out = annaProfile_;
        return true;
      }
      if (subkey.size() > 19 && subkey.compare(subkey.size() - 19, 19, kBert) == 0) {
        // This folder is never created, so Bert has a recorded profile that does not exist on
        // disk.
        out = root_ + L"\\bert";
        return true;
      }
      return false;
    };
    platform.lookupAccountName = [](const std::wstring& sid) {
      return sid == kAnna ? std::wstring(L"anna") : sid == kBert ? std::wstring(L"bert") : std::wstring();
    };
    // Reads owner_ at each call, so a test can change the owner halfway. While it is empty, no
    // user with a SID owns anything.
    platform.handleOwnedBy = [this](HANDLE, const std::wstring& sid) { return sid == owner_; };
    scope_ = std::make_unique<autostart::ScopedAnalysisPlatform>(platform);
  }
  // The seams point into this fixture, so the scope has to end while the fixture still exists.
  void TearDown() override { scope_.reset(); }

  test::TempFolder folder_{L"cvt-userfiles"};
  std::wstring root_, annaProfile_, startup_, other_;
  std::wstring owner_;  // the SID that owns every folder, as the seam answers
  std::unique_ptr<autostart::ScopedAnalysisPlatform> scope_;
};

TEST_F(UserFilesTest, AUsersOwnFolderPassesAndStaysPinned) {
  PinnedFolder pinned;
  std::wstring message;
  ASSERT_TRUE(checkUserFileFolder(kAnna, startup_, 0, pinned, message)) << message;
  EXPECT_TRUE(pinned.isOpen());
  // Compared with the long form of the path, since the temporary folder may be given to the test
  // in a different spelling.
  EXPECT_TRUE(pathsEqual(pinned.path, longPath(startup_)));
  EXPECT_EQ(classifyUserFile(kAnna, startup_), FolderVerdict::own);
  // The profile folder itself counts as inside the profile, and a trailing backslash changes
  // nothing.
  EXPECT_EQ(classifyUserFile(kAnna, annaProfile_ + L"\\"), FolderVerdict::own);
}

TEST_F(UserFilesTest, AnotherUsersFolderFailsUnlessOwned) {
  PinnedFolder pinned;
  std::wstring message;
  EXPECT_FALSE(checkUserFileFolder(kBert, startup_, 0, pinned, message));
  EXPECT_FALSE(pinned.isOpen());
  // Start and end of the message are checked apart, which leaves open how the path between them is
  // spelled.
  EXPECT_EQ(message.rfind(L"The folder ", 0), 0u);
  EXPECT_NE(message.find(L" is neither in bert's profile nor owned by that user: Corvantis does not change files "
                         L"there for them."),
            std::wstring::npos)
      << message;
  EXPECT_EQ(classifyUserFile(kBert, startup_), FolderVerdict::notOwn);

  // Only the owner changes; folder and user stay the same. Ownership alone is therefore enough,
  // even outside the user's profile.
  owner_ = kBert;
  EXPECT_TRUE(checkUserFileFolder(kBert, startup_, 0, pinned, message));
  EXPECT_EQ(classifyUserFile(kBert, other_), FolderVerdict::own);
  // A user without a profile folder can still pass by ownership.
  owner_ = kNoProfile;
  EXPECT_TRUE(checkUserFileFolder(kNoProfile, other_, 0, pinned, message));
  EXPECT_EQ(openProfileFolder(kNoProfile), L"");
}

TEST_F(UserFilesTest, RefusalsBeforeAndAfterOpening) {
  PinnedFolder pinned;
  std::wstring message;
  EXPECT_FALSE(checkUserFileFolder(kAnna, L"", 0, pinned, message));
  EXPECT_EQ(message, L"The folder of this file cannot be found.");
  // A share, a drive letter and a web address get one answer. The Q: case needs a machine on which
  // Q: is not a local drive.
  for (const wchar_t* remote : {L"\\\\server\\share\\Startup", L"Q:\\Startup", L"https://host/x"}) {
    EXPECT_FALSE(checkUserFileFolder(kAnna, remote, 0, pinned, message));
    EXPECT_EQ(message, L"The folder is on another computer: Corvantis does not open it.");
    EXPECT_EQ(classifyUserFile(kAnna, remote), FolderVerdict::remote);
  }
  const std::wstring missing = root_ + L"\\gone";
  EXPECT_FALSE(checkUserFileFolder(kAnna, missing, 0, pinned, message));
  EXPECT_EQ(message, L"The folder " + missing + L" no longer exists.");
  EXPECT_EQ(classifyUserFile(kAnna, missing), FolderVerdict::missing);
  // classifyUserFile has no verdict of its own for an empty path: it is missing, although the
  // message above differs from that for a folder that is gone.
  EXPECT_EQ(classifyUserFile(kAnna, L""), FolderVerdict::missing);

  const std::wstring file = root_ + L"\\file.txt";
  // The path exists and can be opened, so this refusal depends on what was opened. As a verdict it
  // is notOwn, the same as for a stranger's folder.
  EXPECT_FALSE(checkUserFileFolder(L"", file, 0, pinned, message));
  EXPECT_EQ(message, L"The folder " + file + L" is a file, not a folder.");
  EXPECT_EQ(classifyUserFile(L"", file), FolderVerdict::notOwn);
  EXPECT_FALSE(pinned.isOpen());
}

TEST_F(UserFilesTest, MachineWideFoldersMustBeWhereTheirPathSays) {
  PinnedFolder pinned;
  std::wstring message;
  // An empty SID stands for a folder of the whole machine. No profile applies; what counts is that
  // the opened folder has the path asked for, and the trailing backslash must not make the two
  // differ.
  ASSERT_TRUE(checkUserFileFolder(L"", other_ + L"\\", 0, pinned, message)) << message;
  EXPECT_EQ(classifyUserFile(L"", other_), FolderVerdict::own);

  // The handle turns out to be another folder (a junction on the way): refused.
  PinnedFolder redirected;
  const std::wstring elsewhere = annaProfile_;
  // Opens another real folder with the flags unchanged. The handle is a good one, so only a
  // comparison of its real path with the requested path can tell.
  redirected.seam.createFile = [elsewhere](const std::wstring&, DWORD access, DWORD share, DWORD disposition,
                                           DWORD flags) {
    return CreateFileW(elsewhere.c_str(), access, share, nullptr, disposition, flags, nullptr);
  };
  EXPECT_FALSE(checkUserFileFolder(L"", other_, 0, redirected, message));
  EXPECT_EQ(message, L"The folder leads somewhere else (a junction or link): Corvantis does not follow it.");
  EXPECT_FALSE(redirected.isOpen());
}

TEST_F(UserFilesTest, LinksAndUnopenableFolders) {
  PinnedFolder link;
  // The folder is Anna's own and opens normally; only the attributes are made up. The refusal can
  // thus come from nothing but the link check, which goes before ownership.
  link.seam.attributeTag = [](HANDLE, FILE_ATTRIBUTE_TAG_INFO& info) {
    info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    info.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    return true;
  };
  std::wstring message;
  EXPECT_FALSE(checkUserFileFolder(kAnna, startup_, 0, link, message));
  EXPECT_EQ(message, L"The folder " + startup_ +
                         L" is a link to another place (a junction or directory link): Corvantis does not follow it.");

  PinnedFolder denied;
  denied.seam.createFile = [](const std::wstring&, DWORD, DWORD, DWORD, DWORD) {
    // The message takes its number from the last error: ERROR_ACCESS_DENIED is 5. A folder that
    // cannot be opened is not reported as one that no longer exists.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  };
  EXPECT_FALSE(checkUserFileFolder(kAnna, startup_, 0, denied, message));
  EXPECT_EQ(message, L"The folder " + startup_ + L" cannot be opened (error 5).");
}

}  // namespace
}  // namespace corvantis::userenv
