/*
 * Checks importForeignConfig, which takes a Base64 list of folders from the DIRECTORIES value of
 * an ini file into the excluded list of Settings. The fixture publishes its temporary folder as
 * CVT_BREL_HOME, so that a config path can hold a variable, and writes brel.ini there. The tests
 * then compare the returned flag, importedBrel and the excluded list, since a file that was found
 * uses up the import even when it yields no folder.
 */
#include "files/filter_import.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "core/log.h"
#include "core/text.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// Calls the API twice: without a buffer it reports the size with the closing null, with one it
// sets the length without it. Three bytes give 5, then 4, so the last resize drops the null.
std::string base64Of(const std::string& bytes) {
  DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD chars = 0;
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags, nullptr,
                       &chars);
  std::string text(chars, '\0');
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                       text.data(), &chars);
  text.resize(chars);
  return text;
}

class FilterImportTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableW(L"CVT_BREL_HOME", folder_.path().c_str()); }
  // The variable belongs to the whole process; passing null deletes it, so that it does not leak
  // into later tests.
  void TearDown() override { SetEnvironmentVariableW(L"CVT_BREL_HOME", nullptr); }

  // Writes brel.ini with the given raw DIRECTORIES value (empty: no key at all).
  void writeIni(const std::string& value) {
    std::string text = "[GENERAL]\r\nx=1\r\n[FILTERS]\r\n";
    if (!value.empty()) text += "DIRECTORIES=" + value + "\r\n";
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(test::writeFileBytes(folder_.child(L"brel.ini"), text));
  }

  bool logHolds(const std::wstring& text) const {
    for (const auto& line : Log::instance().snapshot()) {
      if (line.level == Level::Info && line.text.find(text) != std::wstring::npos) return true;
    }
    return false;
  }

  test::ScopedDataDir data_;
  test::TempFolder folder_;
  Settings settings_;
};

TEST_F(FilterImportTest, ImportsListedFoldersOnceAndLogsEach) {
  // Mixes both line endings, an empty line, a line of blanks and a folder that differs from an
  // excluded one only in case.
  writeIni(base64Of("C:\\Build\\Out\r\nD:\\Cache\n\n  \nc:\\already\\HERE\n"));
  // The blanks around the path must be trimmed and the variable expanded before the file can be
  // found.
  settings_.brelConfig = L"  %CVT_BREL_HOME%\\brel.ini ";
  settings_.excluded = {L"C:\\Already\\Here"};

  EXPECT_TRUE(importForeignConfig(settings_));
  EXPECT_TRUE(settings_.importedBrel);
  std::vector<std::wstring> expected = {L"C:\\Already\\Here", L"C:\\Build\\Out", L"D:\\Cache"};
  EXPECT_EQ(settings_.excluded, expected);
  // Recording stops in these folders: the user must be able to see why.
  EXPECT_TRUE(logHolds(L"Files: No longer recording changes in \"C:\\Build\\Out\""));
  EXPECT_TRUE(logHolds(L"Files: No longer recording changes in \"D:\\Cache\""));
  // The duplicate is neither added nor logged.
  EXPECT_FALSE(logHolds(L"\"c:\\already\\HERE\""));

  // The next start does nothing, even when the file lists more.
  writeIni(base64Of("E:\\Later\n"));
  EXPECT_FALSE(importForeignConfig(settings_));
  EXPECT_EQ(settings_.excluded, expected);
}

TEST_F(FilterImportTest, FileWithoutUsableFoldersEndsTheImportWithNothingAdded) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"no key", ""},
      {"not Base64", "!!!not base64!!!"},
      {"only blank lines", base64Of("\r\n  \n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeIni(c.value);
    // Fresh settings for each case: with importedBrel left set, the next call would return false.
    Settings settings;
    settings.brelConfig = folder_.child(L"brel.ini");
    EXPECT_TRUE(importForeignConfig(settings));
    EXPECT_TRUE(settings.importedBrel);
    EXPECT_TRUE(settings.excluded.empty());
  }
}

TEST_F(FilterImportTest, NothingHappensWithoutAFile) {
  // The last entry expands to a real folder but names a file that is not there. In all three cases
  // importedBrel stays false, so the import is not used up.
  const wchar_t* configs[] = {L"", L"   ", L"%CVT_BREL_HOME%\\missing.ini"};
  for (const wchar_t* config : configs) {
    Settings settings;
    settings.brelConfig = config;
    EXPECT_FALSE(importForeignConfig(settings)) << config;
    EXPECT_FALSE(settings.importedBrel) << config;
    EXPECT_TRUE(settings.excluded.empty());
  }
}

}  // namespace
}  // namespace corvantis
