// The plain records the notices read: process rows, autorun rows and VirusTotal results.
#include <gtest/gtest.h>

#include "autostart/autorun_row.h"
#include "engine/process_row.h"
#include "net/virustotal_result.h"

namespace corvantis {
namespace {

TEST(ProcessRowTest, DefaultRow) {
  ProcessRow row;
  EXPECT_EQ(row.id, 0u);
  EXPECT_EQ(row.status, ProcessStatus::Analyzing);
  // Both times start at -1 and not at 0, so a measured time of 0 ms stays distinct from an unset
  // one.
  EXPECT_EQ(row.detectionMs, -1);
  EXPECT_EQ(row.freezeMs, -1);
  EXPECT_EQ(row.seenAtMs, 0);
  EXPECT_EQ(row.signature.status, SignatureStatus::Pending);
  EXPECT_EQ(row.virusTotal.kind, VirusTotalResult::none);
  EXPECT_FALSE(row.keptByUser);
  EXPECT_FALSE(row.awaitingVirusTotal);
  EXPECT_TRUE(row.name.empty() && row.path.empty() && row.sha256.empty());
}

TEST(ProcessRowTest, StatusNames) {
  const wchar_t* names[] = {L"Analyzing", L"Flagged", L"Trusted", L"Suspended",
                            L"Allowed",   L"Ignored", L"Terminated", L"Exited"};
  // The index is cast straight to the enum, so this table also fixes the numeric order: 0 is
  // Analyzing, 7 is Exited. Inserting a status in the middle shifts the names and fails here.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(processStatusName(static_cast<ProcessStatus>(i)), names[i]);
  // 8 and -1 lie just past the two ends of the range. EXPECT_STREQ tells a null pointer from an
  // empty text, so the function has to return a real empty string here.
  EXPECT_STREQ(processStatusName(static_cast<ProcessStatus>(8)), L"");
  EXPECT_STREQ(processStatusName(static_cast<ProcessStatus>(-1)), L"");
}

TEST(ProcessRowTest, CaptureSourceTexts) {
  EXPECT_STREQ(captureSourceText(CaptureSource::kernelTrace), L"kernel trace");
  EXPECT_STREQ(captureSourceText(CaptureSource::poll), L"poll");
  EXPECT_STREQ(captureSourceText(CaptureSource::alreadyRunning), L"already running");
  // An unknown source falls back to the "already running" text, unlike an unknown status, which
  // gives an empty one.
  EXPECT_STREQ(captureSourceText(static_cast<CaptureSource>(9)), L"already running");
}

TEST(VirusTotalResultTest, Texts) {
  struct Case {
    VirusTotalResult result;
    const wchar_t* text;
  } cases[] = {
      {{VirusTotalResult::none, 0, 0}, L"\u2014"},
      {{VirusTotalResult::pending, 0, 0}, L"\u2026"},
      {{VirusTotalResult::found, 3, 71}, L"3/71"},
      {{VirusTotalResult::found, 0, 0}, L"0/0"},
      {{VirusTotalResult::notFound, 0, 0}, L"not found"},
      {{VirusTotalResult::queued, 0, 0}, L"queued"},
      {{VirusTotalResult::error, 0, 0}, L"error"},
      {{7, 5, 9}, L"\u2014"},
      {{-1, 0, 0}, L"\u2014"},
  };
  // The two numbers show up only for the found kind: 3 and 71 give "3/71", and 0 and 0 still give
  // "0/0". The kind is a plain integer that can hold unknown values, so {7, 5, 9} has to give the
  // same dash as none and ignore its 5 and 9.
  for (const auto& c : cases) EXPECT_EQ(c.result.text(), c.text) << c.result.kind;
  EXPECT_EQ((VirusTotalResult{}), (VirusTotalResult{0, 0, 0}));
  // The two results differ only in the last number, 70 against 71, so a comparison that skipped
  // that field would fail here.
  EXPECT_NE((VirusTotalResult{2, 1, 70}), (VirusTotalResult{2, 1, 71}));
}

TEST(AutorunRowTest, KindNames) {
  using autostart::Kind;
  EXPECT_STREQ(autostart::tabName(Kind::LoginItems), L"Login items");
  EXPECT_STREQ(autostart::tabName(Kind::ScheduledTasks), L"Scheduled tasks");
  EXPECT_STREQ(autostart::tabName(Kind::Services), L"Services");
  EXPECT_STREQ(autostart::tabName(Kind::ContextMenu), L"Context menu");
  EXPECT_STREQ(autostart::tabName(Kind::Hijacks), L"Hijacks");
  // A value outside the named kinds gives an empty text, not a null pointer.
  EXPECT_STREQ(autostart::tabName(static_cast<Kind>(7)), L"");
  // Holds the enum to a one-byte underlying type; dropping that type would make it grow to the
  // size of an int.
  EXPECT_EQ(sizeof(Kind), 1u);
}

TEST(AutorunRowTest, DefaultRowAndProgramFile) {
  AutorunRow row;
  EXPECT_EQ(row.kind, autostart::Kind::LoginItems);
  EXPECT_EQ(row.flags, 0u);
  EXPECT_EQ(row.flags & AutorunRowFlag::newEntry, 0u);
  EXPECT_TRUE(row.firstSeenText.empty());
  EXPECT_EQ(row.signature.status, SignatureStatus::Pending);
  EXPECT_EQ(row.virusTotal.kind, VirusTotalResult::none);

  row.image = L"C:\\Windows\\System32\\wscript.exe";
  EXPECT_EQ(row.programFile(), row.image);
  // Once a payload is set it wins over the image. Here wscript.exe is merely the host, and run.vbs
  // is the file that decides what the entry does.
  row.payload = L"C:\\Users\\me\\run.vbs";
  EXPECT_EQ(row.programFile(), row.payload);
}

TEST(AutorunRowTest, MasksAreMadeOfTheirBits) {
  // The masks are rebuilt from their parts, some given as plain bit values, so adding or moving a
  // bit in a mask has to be repeated here.
  EXPECT_EQ(AutorunRowFlag::ownBackupOrWindows, AutorunRowFlag::own | AutorunRowFlag::backup | 0x10u);
  EXPECT_EQ(AutorunRowFlag::switchedOffByUs, AutorunRowFlag::flaggedDisabled | AutorunRowFlag::quarantined);
  EXPECT_EQ(AutorunRowFlag::suspiciousCommand, AutorunRowFlag::imitation | 0x400u | 0x100u | 0x80u | 0x20u);
  // The two share no bit, so clearing or replacing the entryBits part of a row's flags leaves
  // signedFile as it was.
  EXPECT_EQ(AutorunRowFlag::entryBits & AutorunRowFlag::signedFile, 0u);
}

}  // namespace
}  // namespace corvantis
