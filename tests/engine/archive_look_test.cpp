/*
 * Checks how an archive folder gets its look: the icon is drawn, packed as PNG images into an icon
 * file and named in the folder's desktop.ini. The first tests read the icon file back byte by
 * byte, the next renders single pixels through GDI+, and the last group dresses real temporary
 * folders. In that group each call depends on what the disk already holds, so the order of steps
 * inside a test matters.
 */
#include "engine/archive_look.h"

#include <gtest/gtest.h>

#include <objidl.h>
#include <gdiplus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/paths.h"
#include "engine/link_reporter.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

using test::readFileBytes;
using test::TempFolder;
using test::writeFileBytes;

// Reads a little-endian number, as icon files store them: the loop starts at the highest byte, so
// 26 00 00 00 (hex) gives 38. The cast keeps bytes above 0x7F from being sign-extended.
std::uint32_t readU32(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t readU16(const std::string& bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
// PNG numbers are big-endian, so the first byte ends up highest. Width and height sit at 16 and
// 20, after the 8-byte signature and the first chunk's length and type.
std::uint32_t pngDimension(const std::string& png, size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
  return value;
}

std::string iniValue(const std::wstring& folder) {
  wchar_t value[521] = {};
  GetPrivateProfileStringW(L".ShellClassInfo", L"IconResource", L"", value, 520, (folder + L"\\desktop.ini").c_str());
  // Narrows each wide character to one char. The comparison holds because the expected path is
  // narrowed the same way.
  return std::string(value, value + wcslen(value));
}

TEST(BuildIconFile, LaysOutTheDirectoryAndTheImages) {
  const std::vector<int> sizes = {16, 256};
  const std::vector<std::string> pngs = {"first", "second image"};
  const std::string file = buildIconFile(pngs, sizes);
  // Header, two 16-byte directory entries and the image bytes: 6 + 32 + 5 + 12 = 55. The first
  // image therefore starts at 38.
  ASSERT_EQ(file.size(), 6u + 2 * 16 + 5 + 12);
  EXPECT_EQ(readU16(file, 0), 0);
  EXPECT_EQ(readU16(file, 2), 1);
  EXPECT_EQ(readU16(file, 4), 2);
  EXPECT_EQ(static_cast<unsigned char>(file[6]), 16);
  EXPECT_EQ(static_cast<unsigned char>(file[7]), 16);
  EXPECT_EQ(static_cast<unsigned char>(file[22]), 0) << "256 is written as 0";
  EXPECT_EQ(static_cast<unsigned char>(file[23]), 0);
  for (size_t i = 0; i < 2; ++i) {
    const size_t at = 6 + 16 * i;
    EXPECT_EQ(file[at + 2], 0);
    EXPECT_EQ(readU16(file, at + 4), 1);
    EXPECT_EQ(readU16(file, at + 6), 32);
    EXPECT_EQ(readU32(file, at + 8), pngs[i].size());
    EXPECT_EQ(file.substr(readU32(file, at + 12), pngs[i].size()), pngs[i]);
  }
  EXPECT_EQ(readU32(file, 6 + 12), 38u);
  EXPECT_EQ(buildIconFile({"a", ""}, sizes), "") << "an image without bytes writes nothing";
  EXPECT_EQ(buildIconFile({"a"}, sizes), "");
}

TEST(WriteArchiveIcon, WritesNinePngImagesHiddenAndSystem) {
  TempFolder temp;
  const std::wstring path = temp.child(L"icon.ico");
  ASSERT_TRUE(writeArchiveIcon(path));
  const DWORD attributes = GetFileAttributesW(path.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_SYSTEM);
  const std::string file = readFileBytes(path);
  ASSERT_GT(file.size(), 150u);
  ASSERT_EQ(readU16(file, 4), 9);
  // Nine directory entries put the first image at 6 + 9 * 16 = 150.
  EXPECT_EQ(readU32(file, 6 + 12), 150u);
  for (size_t i = 0; i < 9; ++i) {
    const size_t at = 6 + 16 * i;
    const std::string png = file.substr(readU32(file, at + 12), readU32(file, at + 8));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(pngDimension(png, 16), static_cast<std::uint32_t>(kArchiveIconSizes[i]));
    EXPECT_EQ(pngDimension(png, 20), static_cast<std::uint32_t>(kArchiveIconSizes[i]));
  }
  // A hidden, system icon from an earlier call is replaced.
  ASSERT_TRUE(writeArchiveIcon(path));
}

// Red component of one pixel of the rendered image.
int redAt(int size, float x, float y) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  EXPECT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  int red = -1;
  {
    // The bitmap must be destroyed before GdiplusShutdown, hence the outer block; the inner one
    // ends the drawing before the pixel is read.
    Gdiplus::Bitmap bitmap(size, size, PixelFormat32bppARGB);
    {
      Gdiplus::Graphics graphics(&bitmap);
      drawArchiveIcon(graphics, size);
    }
    Gdiplus::Color color;
    if (bitmap.GetPixel(static_cast<INT>(x), static_cast<INT>(y), &color) == Gdiplus::Ok) red = color.GetR();
  }
  Gdiplus::GdiplusShutdown(token);
  return red;
}

// Coordinates are cut to whole pixels, so the probes read (19, 14) of the 24-pixel image and (38,
// 29) of the 48-pixel one.
TEST(DrawArchiveIcon, SmallImagesHaveALargerBadge) {
  // 0.31 s right of the badge centre lies on the badge's dark rim at 24 pixels and outside it at 48.
  EXPECT_LT(redAt(24, 0.81f * 24, 0.60f * 24), 120);
  EXPECT_GT(redAt(48, 0.81f * 48, 0.61f * 48), 200);
  // The corners stay transparent-black.
  EXPECT_EQ(redAt(48, 0, 47), 0);
}

class DressArchiveFolderTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;
  TempFolder temp;
  // Neither this folder nor its parent exists at the start, so a test that needs them beforehand
  // creates them itself.
  std::wstring folder = temp.child(L"new\\archive");
  std::wstring icon = folder + L"\\" + kArchiveIconName;
};

TEST_F(DressArchiveFolderTest, CreatesTheFolderAndSetsItsIcon) {
  dressArchiveFolder(folder);
  ASSERT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_GT(readFileBytes(icon).size(), 150u);
  std::string expected(icon.begin(), icon.end());
  // Compares only the start, since an icon index such as ",0" may follow the path.
  EXPECT_EQ(iniValue(folder).substr(0, expected.size()), expected);
}

// A folder counts as dressed when desktop.ini names this icon and the icon file exists. The marker
// bytes show whether the icon was written again; each later step breaks one of the two conditions.
TEST_F(DressArchiveFolderTest, LeavesADressedFolderAloneAndRedressesOtherwise) {
  ASSERT_TRUE(createFolders(folder));
  ASSERT_TRUE(writeFileBytes(icon, "marker"));
  std::wstring upper = icon;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  ASSERT_TRUE(WritePrivateProfileStringW(L".ShellClassInfo", L"IconResource", (upper + L",0").c_str(),
                                         (folder + L"\\desktop.ini").c_str()));
  dressArchiveFolder(folder);
  EXPECT_EQ(readFileBytes(icon), "marker") << "named in other case and present: left alone";

  ASSERT_TRUE(WritePrivateProfileStringW(L".ShellClassInfo", L"IconResource", L"c:\\other.ico,0",
                                         (folder + L"\\desktop.ini").c_str()));
  ASSERT_TRUE(writeFileBytes(folder + L"\\Halvenmoore Archive.ico", "old"));
  // The hard case for removal: DeleteFileW refuses a read-only file until that attribute is
  // cleared.
  SetFileAttributesW((folder + L"\\Halvenmoore Archive.ico").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  dressArchiveFolder(folder);
  EXPECT_GT(readFileBytes(icon).size(), 150u) << "another icon named: this one is written again";
  EXPECT_EQ(GetFileAttributesW((folder + L"\\Halvenmoore Archive.ico").c_str()), INVALID_FILE_ATTRIBUTES);

  SetFileAttributesW(icon.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(DeleteFileW(icon.c_str()));
  dressArchiveFolder(folder);
  EXPECT_GT(readFileBytes(icon).size(), 150u) << "a deleted icon is written again";
}

// The paths given to LinkReporter count as links for as long as it lives. The last call, outside
// both blocks, dresses the same folder, which shows that the links caused the refusals.
TEST_F(DressArchiveFolderTest, WritesNothingThroughALink) {
  ASSERT_TRUE(createFolders(folder));
  const std::wstring settings = folder + L"\\desktop.ini";
  ASSERT_TRUE(writeFileBytes(settings, ""));
  {
    test::LinkReporter links({settings});
    dressArchiveFolder(folder);
  }
  EXPECT_EQ(GetFileAttributesW(icon.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(readFileBytes(settings), "");
  {
    test::LinkReporter links({folder});
    dressArchiveFolder(folder);
  }
  EXPECT_EQ(GetFileAttributesW(icon.c_str()), INVALID_FILE_ATTRIBUTES);
  dressArchiveFolder(folder);
  EXPECT_NE(GetFileAttributesW(icon.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace corvantis
