// What the start path keeps of program files: the first bytes of a file answer for it while its
// change-journal identity shows it unchanged, so a known program is compared with the headers its
// process maps without a read; a changed file, and any file on a volume without a journal, is read.
#include "engine/program_files.h"

#include <gtest/gtest.h>

#include <string>

#include "core/handle.h"
#include "core/paths.h"
#include "engine/process_control.h"
#include "support/journal_identity.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// The identity of an open file, with a change-journal number (its last write) when `journal`.
FileId identityOf(HANDLE file, bool journal) {
  FileId id = test::identityWithJournal(file);
  if (!journal) {
    id.usn = 0;
    id.journalId = 0;
    id.usnValid = false;
  }
  return id;
}

// The first bytes of a file, as a process created from it maps its headers (ImageBase aside).
std::string headersOf(const std::wstring& path) {
  Handle file(openForReading(path, GENERIC_READ));
  std::string start(kImageHeaderBytes, '\0');
  DWORD got = 0;
  if (!file || !ReadFile(file.get(), start.data(), static_cast<DWORD>(start.size()), &got, nullptr)) return {};
  start.resize(got);
  return start;
}

// Writes the program at `from` over the file at `to`: a new last write, so a new journal number.
bool writeOver(const std::wstring& from, const std::wstring& to) {
  std::string bytes(1 << 20, '\0');
  Handle source(openForReading(from, GENERIC_READ));
  DWORD got = 0;
  if (!source || !ReadFile(source.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) return false;
  Handle target(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return target && WriteFile(target.get(), bytes.data(), got, &written, nullptr) && written == got;
}

class ProgramFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool journal = GetParam();
    previous_ = setFileIdSource([journal](HANDLE file) { return identityOf(file, journal); });
    ASSERT_TRUE(CopyFileW(exitProbe.c_str(), program.c_str(), FALSE));
  }
  void TearDown() override { setFileIdSource(previous_); }

  FileId judged() { return files.identify(program, pathKey(program)); }

  const std::wstring exitProbe = test::testBinaryFolder() + L"\\exit_probe.exe";
  const std::wstring countProbe = test::testBinaryFolder() + L"\\count_probe.exe";
  test::TempFolder folder;
  const std::wstring program = folder.path() + L"\\program.exe";
  ProgramFiles files;

 private:
  FileIdSource previous_;
};

TEST_P(ProgramFilesTest, KeptBytesAnswerOnlyForAnUnchangedFileWithAJournalIdentity) {
  const bool journal = GetParam();
  const std::string ownHeaders = headersOf(exitProbe);
  const std::string otherHeaders = headersOf(countProbe);
  ASSERT_FALSE(ownHeaders.empty());
  ASSERT_TRUE(imageDiffersFromFile(otherHeaders, ownHeaders));

  // The first look reads the file's first bytes (with a journal, once for all later looks).
  FileId id = judged();
  EXPECT_EQ(files.reads(), journal ? 1u : 0u);
  const std::uint64_t before = files.reads();
  EXPECT_FALSE(files.runsAnother(ownHeaders, program, pathKey(program), id));
  EXPECT_TRUE(files.runsAnother(otherHeaders, program, pathKey(program), id));
  EXPECT_FALSE(files.runsAnother(std::string(), program, pathKey(program), id)) << "no mapped headers: no evidence";
  EXPECT_EQ(files.reads() - before, journal ? 0u : 2u) << "kept bytes answer for an unchanged file";

  // Another program written over it: its identity changes, and its bytes are read again.
  ASSERT_TRUE(writeOver(countProbe, program));
  id = judged();
  EXPECT_TRUE(files.runsAnother(ownHeaders, program, pathKey(program), id));
  EXPECT_FALSE(files.runsAnother(otherHeaders, program, pathKey(program), id));
  EXPECT_EQ(files.reads() - before, journal ? 1u : 4u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ProgramFilesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithJournal" : "WithoutJournal";
                         });

}  // namespace
}  // namespace corvantis
