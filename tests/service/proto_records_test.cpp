/*
 * Pins the byte form of the records that travel over the pipe. Sample builders fill a record,
 * roundTrip passes it through its writer, its reader and the writer again, and the tests then
 * compare the fields. Other tests count bytes, cut a message short or overwrite one byte at a
 * worked-out offset to see what the reader makes of it. Those offsets follow from the order and
 * width of the fields, with a wide text taking a four-byte count and two bytes per UTF-16 unit, so
 * a change to a record's layout has to be followed in the sums here. Writers append to the buffer
 * they are given, and a Reader walks the bytes in order and records a failure in `failed`.
 */
#include "service/proto_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace corvantis::proto {
namespace {

// Records filled with values that differ from every default, so a field left out or read in
// the wrong order shows.
SignatureInfo sampleSignature() {
  SignatureInfo signature;
  signature.status = SignatureStatus::Untrusted;
  signature.signer = L"Example Maker Ltd";
  signature.catalogSigned = true;
  return signature;
}

ProcessRow sampleProcessRow() {
  ProcessRow row;
  // Eight different bytes, so an id that is cut to 32 bits or put together in the wrong byte order
  // cannot compare equal.
  row.id = 0x1122334455667788ULL;
  row.pid = 4321;
  row.parentPid = 1234;
  row.started = 133000000000000000ULL;
  row.name = L"tool.exe";
  row.path = L"C:\\Tools\\tool.exe";
  row.parentName = L"explorer.exe";
  row.parentPath = L"C:\\Windows\\explorer.exe";
  row.timeText = L"12:05:09.042";
  row.reason = L"Unsigned program";
  row.sha256 = std::wstring(64, L'a');
  row.md5 = std::wstring(32, L'b');
  row.size = 987654321;
  row.signature = sampleSignature();
  row.virusTotal = {VirusTotalResult::found, 3, 71};
  row.status = ProcessStatus::Suspended;
  row.frozen = true;
  row.exited = true;
  row.capturedBy = CaptureSource::poll;
  // This timing and the 0.25 below are exact in binary, so the tests can compare the doubles with
  // EXPECT_EQ instead of a tolerance.
  row.detectionMs = 1.5;
  row.freezeMs = 0.25;
  row.seenAtMs = 123456789;
  row.alreadyRunning = true;
  // One more than `started`, so that the two times cannot be exchanged unnoticed.
  row.caught = 133000000000000001ULL;
  row.droppedBy = L"browser.exe";
  row.dropperPath = L"C:\\Browser\\browser.exe";
  row.droppedMsBeforeRun = 4200;
  row.allowedBy = L"Trusted tree";
  return row;
}

AutorunRow sampleAutorunRow() {
  AutorunRow row;
  row.id = 77;
  row.location = L"HKLM\\...\\Run";
  row.name = L"Updater";
  row.command = L"\"C:\\U\\u.exe\" /s";
  row.image = L"C:\\U\\u.exe";
  row.sha256 = std::wstring(64, L'c');
  row.firstSeenText = L"2026-12-16 04:50";
  row.size = 4096;
  row.signature = sampleSignature();
  row.virusTotal = {VirusTotalResult::notFound, 0, 0};
  row.startupFile = true;
  row.deleted = true;
  row.kind = autostart::Kind::Hijacks;
  row.source = L"run";
  row.key = L"Updater|HKLM";
  row.sid = L"S-1-5-21-1";
  row.user = L"alice";
  row.payload = L"C:\\U\\p.dll";
  row.detail = L"detail";
  row.group = L"group";
  row.publisher = L"Company";
  // Bits 1, 16 and 26 are set: a reader that took only the low 16 bits would return 2.
  row.flags = 0x4010002;
  row.allowed = 0x1F;
  row.firstSeen = 133000000000000002ULL;
  row.backupId = L"backup-1";
  return row;
}

FileEvent sampleFileEvent() {
  FileEvent event;
  // This is 2 to the power of 40, plus 1, so a reader that took only 32 bits would return 1.
  event.id = 1099511627777ULL;
  // The record's four times are 11, 12, 13 and 14, so two of them exchanged show up as wrong
  // values.
  event.time = 11;
  event.made = 12;
  event.kind = FileChangeKind::Renamed;
  event.path = L"C:\\new.exe";
  event.oldPath = L"C:\\old.exe";
  event.pid = 99;
  event.process = L"writer.exe";
  event.processPath = L"C:\\writer.exe";
  event.writes = 3;
  event.overwrites = 4;
  event.size = 5;
  event.sizeTime = 13;
  event.source = FileEventSource::recovered;
  event.eventTime = 14;
  event.program = true;
  event.checked = true;
  event.signature = sampleSignature();
  event.fromInternet = true;
  event.sha256 = L"ff";
  event.md5 = L"ee";
  event.sessionPid = 7;
  event.session = L"setup.exe";
  event.sessionPath = L"C:\\setup.exe";
  event.archivedCopy = L"D:\\archive\\new.exe";
  event.notChecked = true;
  event.sequence = 555;  // not carried
  return event;
}

EngineStatus sampleEngineStatus() {
  EngineStatus status;
  status.running = true;
  status.paused = true;
  status.kernelTracing = true;
  status.fastFlush = true;
  status.elevated = true;
  status.traceProblem = L"Access is denied.";
  status.checks = 1;
  status.startsHandled = 2;
  status.learnedKnownGood = 3;
  status.unsignedFlagged = 4;
  status.holds = 5;
  status.heldNow = 6;
  status.newStartupEntries = 7;
  status.lastDetectionMs = 8.5;
  status.meanDetectionMs = 9.5;
  status.minDetectionMs = 0.5;
  status.meanFreezeMs = 10.25;
  // These have to be whole numbers, because the series is rounded on its way and fractions would
  // not come back equal. EngineSeriesTravelsAsWholeNumbers covers the fractions.
  status.startsPerSecond = {0, 3, 12, 1};
  // Only the second of the five texts is filled, so comparing the lists also shows that empty
  // texts keep their place.
  status.scanProblems = {L"", L"Tasks could not be read.", L"", L"", L""};
  return status;
}

VirusTotalStatus sampleVirusTotalStatus() {
  VirusTotalStatus status;
  status.requests = 1;
  status.found = 2;
  status.notFound = 3;
  status.flagged = 4;
  status.rateLimited = 5;
  status.errors = 6;
  status.cacheHits = 7;
  status.queued = 8;
  status.hourlyUsed = 9;
  // The quota numbers are signed: -1 has to survive the trip beside ordinary limits such as 500
  // and 15500.
  status.hourlyAllowed = -1;
  status.dailyUsed = 11;
  status.dailyAllowed = 500;
  status.monthlyUsed = -1;
  status.monthlyAllowed = 15500;
  status.quotaTime = 133;
  status.quotaFailed = true;
  status.keyRejected = true;
  status.quotaExhausted = true;
  return status;
}

UpdateState sampleUpdateState() {
  UpdateState state;
  state.state = 3;
  state.version = L"2.2.0";
  state.percent = 150;
  state.message = L"Update failed: no space";
  state.checkTime = L"2026-12-16 04:51";
  state.link = L"https://example.invalid/setup.exe";
  state.failed = true;
  state.upToDate = true;
  return state;
}

// Written with one writer, read back with its decoder, written again: the same bytes, all read.
template <typename Record, typename Write, typename Read>
Record roundTrip(const Record& record, Write write, Read read, Bytes* bytesOut = nullptr) {
  // Comparing the bytes catches a value that the reader alters or puts into the wrong member. It
  // cannot show a field that the writer and the reader both leave out, which is why the tests
  // compare the fields of the returned record as well.
  Bytes bytes;
  write(bytes, record);
  Reader reader(bytes);
  Record back = read(reader);
  // These are expectations and not assertions because gtest's ASSERT macros return without a
  // value, which does not compile in a function that returns the record.
  EXPECT_TRUE(reader.complete());
  Bytes again;
  write(again, back);
  EXPECT_EQ(again, bytes);
  if (bytesOut) *bytesOut = bytes;
  return back;
}

// Shared by the process row, autorun row and file event tests. gtest reports a mismatch at these
// lines and not at the caller's, so the name of the failed test tells which record was meant.
void expectSignature(const SignatureInfo& a, const SignatureInfo& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.signer, b.signer);
  EXPECT_EQ(a.catalogSigned, b.catalogSigned);
}

TEST(ProtoRecords, ProcessRowRoundTripsEveryCarriedField) {
  const ProcessRow row = sampleProcessRow();
  const ProcessRow back = roundTrip(row, writeProcessRow, readProcessRow);
  EXPECT_EQ(back.id, row.id);
  EXPECT_EQ(back.pid, row.pid);
  EXPECT_EQ(back.parentPid, row.parentPid);
  EXPECT_EQ(back.started, row.started);
  EXPECT_EQ(back.name, row.name);
  EXPECT_EQ(back.path, row.path);
  EXPECT_EQ(back.parentName, row.parentName);
  EXPECT_EQ(back.parentPath, row.parentPath);
  EXPECT_EQ(back.timeText, row.timeText);
  EXPECT_EQ(back.reason, row.reason);
  EXPECT_EQ(back.sha256, row.sha256);
  EXPECT_EQ(back.md5, row.md5);
  EXPECT_EQ(back.size, row.size);
  expectSignature(back.signature, row.signature);
  EXPECT_EQ(back.virusTotal, row.virusTotal);
  EXPECT_EQ(back.status, row.status);
  EXPECT_EQ(back.frozen, row.frozen);
  EXPECT_EQ(back.exited, row.exited);
  EXPECT_EQ(back.capturedBy, row.capturedBy);
  EXPECT_EQ(back.detectionMs, row.detectionMs);
  EXPECT_EQ(back.freezeMs, row.freezeMs);
  EXPECT_EQ(back.seenAtMs, row.seenAtMs);
  EXPECT_EQ(back.alreadyRunning, row.alreadyRunning);
  EXPECT_EQ(back.caught, row.caught);
  EXPECT_EQ(back.droppedBy, row.droppedBy);
  EXPECT_EQ(back.dropperPath, row.dropperPath);
  EXPECT_EQ(back.droppedMsBeforeRun, row.droppedMsBeforeRun);
  EXPECT_EQ(back.allowedBy, row.allowedBy);
  // The engine's own flags do not travel.
  ProcessRow kept = row;
  // Both flags are set on a copy whose other fields are the same, so equal bytes show that the
  // writer leaves the two out.
  kept.keptByUser = true;
  kept.awaitingVirusTotal = true;
  Bytes a, b;
  writeProcessRow(a, row);
  writeProcessRow(b, kept);
  EXPECT_EQ(a, b);
}

TEST(ProtoRecords, AutorunRowRoundTripsEveryCarriedField) {
  const AutorunRow row = sampleAutorunRow();
  const AutorunRow back = roundTrip(row, writeAutorunRow, readAutorunRow);
  EXPECT_EQ(back.id, row.id);
  EXPECT_EQ(back.location, row.location);
  EXPECT_EQ(back.name, row.name);
  EXPECT_EQ(back.command, row.command);
  EXPECT_EQ(back.image, row.image);
  EXPECT_EQ(back.sha256, row.sha256);
  EXPECT_EQ(back.firstSeenText, row.firstSeenText);
  EXPECT_EQ(back.size, row.size);
  expectSignature(back.signature, row.signature);
  EXPECT_EQ(back.virusTotal, row.virusTotal);
  EXPECT_EQ(back.startupFile, row.startupFile);
  EXPECT_EQ(back.deleted, row.deleted);
  EXPECT_EQ(back.kind, row.kind);
  EXPECT_EQ(back.source, row.source);
  EXPECT_EQ(back.key, row.key);
  EXPECT_EQ(back.sid, row.sid);
  EXPECT_EQ(back.user, row.user);
  EXPECT_EQ(back.payload, row.payload);
  EXPECT_EQ(back.detail, row.detail);
  EXPECT_EQ(back.group, row.group);
  EXPECT_EQ(back.publisher, row.publisher);
  EXPECT_EQ(back.flags, row.flags);
  EXPECT_EQ(back.allowed, row.allowed);
  EXPECT_EQ(back.firstSeen, row.firstSeen);
  EXPECT_EQ(back.backupId, row.backupId);
}

TEST(ProtoRecords, FileEventRoundTripsWithoutItsSequence) {
  const FileEvent event = sampleFileEvent();
  const FileEvent back = roundTrip(event, writeFileEvent, readFileEvent);
  EXPECT_EQ(back.id, event.id);
  EXPECT_EQ(back.time, event.time);
  EXPECT_EQ(back.made, event.made);
  EXPECT_EQ(back.kind, event.kind);
  EXPECT_EQ(back.path, event.path);
  EXPECT_EQ(back.oldPath, event.oldPath);
  EXPECT_EQ(back.pid, event.pid);
  EXPECT_EQ(back.process, event.process);
  EXPECT_EQ(back.processPath, event.processPath);
  EXPECT_EQ(back.writes, event.writes);
  EXPECT_EQ(back.overwrites, event.overwrites);
  EXPECT_EQ(back.size, event.size);
  EXPECT_EQ(back.sizeTime, event.sizeTime);
  EXPECT_EQ(back.source, event.source);
  EXPECT_EQ(back.eventTime, event.eventTime);
  EXPECT_EQ(back.program, event.program);
  EXPECT_EQ(back.checked, event.checked);
  expectSignature(back.signature, event.signature);
  EXPECT_EQ(back.fromInternet, event.fromInternet);
  EXPECT_EQ(back.sha256, event.sha256);
  EXPECT_EQ(back.md5, event.md5);
  EXPECT_EQ(back.sessionPid, event.sessionPid);
  EXPECT_EQ(back.session, event.session);
  EXPECT_EQ(back.sessionPath, event.sessionPath);
  EXPECT_EQ(back.archivedCopy, event.archivedCopy);
  EXPECT_EQ(back.notChecked, event.notChecked);
  // The sample was written with 555; the reader has nothing to fill this from, so it keeps 0. A
  // change that starts to send the sequence fails here, and in the offset sums of the tests
  // further down as well.
  EXPECT_EQ(back.sequence, 0u);
}

TEST(ProtoRecords, StatusRecordsRoundTrip) {
  const EngineStatus engine = sampleEngineStatus();
  const EngineStatus engineBack = roundTrip(engine, writeEngineStatus, readEngineStatus);
  EXPECT_TRUE(engineBack.running && engineBack.paused && engineBack.kernelTracing &&
              engineBack.fastFlush && engineBack.elevated);
  EXPECT_EQ(engineBack.traceProblem, engine.traceProblem);
  EXPECT_EQ(engineBack.checks, 1u);
  EXPECT_EQ(engineBack.startsHandled, 2u);
  EXPECT_EQ(engineBack.learnedKnownGood, 3u);
  EXPECT_EQ(engineBack.unsignedFlagged, 4u);
  EXPECT_EQ(engineBack.holds, 5u);
  EXPECT_EQ(engineBack.heldNow, 6u);
  EXPECT_EQ(engineBack.newStartupEntries, 7u);
  EXPECT_EQ(engineBack.lastDetectionMs, 8.5);
  EXPECT_EQ(engineBack.meanDetectionMs, 9.5);
  EXPECT_EQ(engineBack.minDetectionMs, 0.5);
  EXPECT_EQ(engineBack.meanFreezeMs, 10.25);
  EXPECT_EQ(engineBack.startsPerSecond, engine.startsPerSecond);
  EXPECT_EQ(engineBack.scanProblems, engine.scanProblems);

  // Unknown timings stay -1 across the pipe.
  const EngineStatus fresh = roundTrip(EngineStatus(), writeEngineStatus, readEngineStatus);
  EXPECT_EQ(fresh.lastDetectionMs, -1.0);
  EXPECT_EQ(fresh.meanFreezeMs, -1.0);

  const VirusTotalStatus vt = sampleVirusTotalStatus();
  const VirusTotalStatus vtBack = roundTrip(vt, writeVirusTotalStatus, readVirusTotalStatus);
  EXPECT_EQ(vtBack.requests, 1);
  EXPECT_EQ(vtBack.queued, 8);
  EXPECT_EQ(vtBack.hourlyUsed, 9);
  EXPECT_EQ(vtBack.hourlyAllowed, -1);
  EXPECT_EQ(vtBack.dailyAllowed, 500);
  EXPECT_EQ(vtBack.monthlyUsed, -1);
  EXPECT_EQ(vtBack.monthlyAllowed, 15500);
  EXPECT_EQ(vtBack.quotaTime, 133u);
  EXPECT_TRUE(vtBack.quotaFailed && vtBack.keyRejected && vtBack.quotaExhausted);

  telegram::Notifier::Status telegramStatus;
  telegramStatus.sent = 1;
  telegramStatus.failed = 2;
  telegramStatus.dropped = 3;
  telegramStatus.suppressed = 4;
  telegramStatus.lastDelivery = 5;
  telegramStatus.lastFailure = 6;
  telegramStatus.lastError = L"Bad Request";
  Bytes telegramBytes;
  const auto telegramBack =
      roundTrip(telegramStatus, writeTelegramStatus, readTelegramStatus, &telegramBytes);
  // Six numbers of eight bytes, then the error text: four bytes of count and eleven units of two
  // bytes for "Bad Request", 48 + 4 + 22 = 74 in all.
  EXPECT_EQ(telegramBytes.size(), 6u * 8 + 4 + 2 * 11);
  EXPECT_EQ(telegramBack.sent, 1u);
  EXPECT_EQ(telegramBack.suppressed, 4u);
  EXPECT_EQ(telegramBack.lastFailure, 6u);
  EXPECT_EQ(telegramBack.lastError, L"Bad Request");
}

TEST(ProtoRecords, EngineSeriesTravelsAsWholeNumbers) {
  EngineStatus status;
  // Each value shows one rule of the conversion: 1.4 goes down to 1, 2.6 goes up to 3, -3.5
  // becomes -4 and not -3, 3e10 is held at the largest 32-bit signed number, and NaN, which has no
  // whole number, becomes 0.
  status.startsPerSecond = {1.4f, 2.6f, -3.5f, 3e10f, std::numeric_limits<float>::quiet_NaN()};
  Bytes bytes;
  writeEngineStatus(bytes, status);
  Reader reader(bytes);
  const EngineStatus back = readEngineStatus(reader);
  EXPECT_TRUE(reader.complete());
  // A float cannot hold 2147483647 exactly and rounds it to 2147483648. The expected value goes
  // through the same cast, so the two sides still compare equal.
  EXPECT_EQ(back.startsPerSecond,
            (std::vector<float>{1, 3, -4, static_cast<float>(2147483647), 0}));
}

TEST(ProtoRecords, HelloStatusWelcomeUpdateRoundTrip) {
  Hello hello{L"2.1.128", protocolVersion, {L"C:\\Users\\a\\Documents", L"C:\\Temp"}};
  const Hello helloBack = roundTrip(hello, writeHello, readHello);
  EXPECT_EQ(helloBack.version, hello.version);
  EXPECT_EQ(helloBack.protocol, protocolVersion);
  EXPECT_EQ(helloBack.userFolders, hello.userFolders);

  Status status;
  status.running = status.paused = status.watchdogOn = true;
  status.updateState = 3;
  status.updateVersion = L"2.2.0";
  status.updatePercent = 150;
  status.passwordSet = status.menuPassword = status.windowPassword = true;
  Bytes statusBytes;
  const Status statusBack = roundTrip(status, writeStatus, readStatus, &statusBytes);
  // Three flags, one byte of update state, the version as a four-byte count and five units, four
  // bytes of percent and three password flags: 3 + 1 + 4 + 10 + 4 + 3 = 25. The fixed size shows
  // that each flag takes a byte of its own.
  EXPECT_EQ(statusBytes.size(), 3u + 1 + 4 + 2 * 5 + 4 + 3);
  EXPECT_EQ(statusBack.updateState, 3);
  EXPECT_EQ(statusBack.updateVersion, L"2.2.0");
  EXPECT_EQ(statusBack.updatePercent, 150u);
  EXPECT_TRUE(statusBack.running && statusBack.paused && statusBack.watchdogOn &&
              statusBack.passwordSet && statusBack.menuPassword && statusBack.windowPassword);

  Welcome welcome;
  welcome.version = L"2.1.128";
  welcome.dataFolder = L"C:\\ProgramData\\Corvantis";
  welcome.logPath = L"C:\\ProgramData\\Corvantis\\logs\\x.log";
  welcome.elevated = welcome.programFilesInstall = welcome.noSettingsFile = true;
  // The welcome carries a whole status record inside it, so a change to the status layout changes
  // the welcome too. Reusing the filled status here shows that the nested record is read back in
  // full and that the welcome's own fields still line up.
  welcome.status = status;
  welcome.updateMessage = L"m";
  welcome.updateCheckTime = L"2026-12-16 04:52";
  welcome.updateLink = L"l";
  welcome.updateFailed = welcome.upToDate = true;
  const Welcome welcomeBack = roundTrip(welcome, writeWelcome, readWelcome);
  EXPECT_EQ(welcomeBack.logPath, welcome.logPath);
  // The test never sets this number: a fresh Welcome goes out with the protocol version this build
  // was compiled with.
  EXPECT_EQ(welcomeBack.protocol, protocolVersion);
  EXPECT_EQ(welcomeBack.status.updateVersion, L"2.2.0");
  EXPECT_EQ(welcomeBack.updateCheckTime, welcome.updateCheckTime);
  EXPECT_EQ(welcomeBack.updateLink, L"l");
  EXPECT_TRUE(welcomeBack.updateFailed && welcomeBack.upToDate && welcomeBack.noSettingsFile);

  // The update percent 150 travels unchanged; showing it is the window's business.
  const UpdateState update = sampleUpdateState();
  const UpdateState updateBack = roundTrip(update, writeUpdateState, readUpdateState);
  EXPECT_EQ(updateBack.state, 3);
  EXPECT_EQ(updateBack.version, update.version);
  EXPECT_EQ(updateBack.percent, 150);
  EXPECT_EQ(updateBack.message, update.message);
  EXPECT_EQ(updateBack.checkTime, update.checkTime);
  EXPECT_EQ(updateBack.link, update.link);
  EXPECT_TRUE(updateBack.failed && updateBack.upToDate);

  UpdateOffer offer;
  offer.kind = 2;
  // The offer's version, hash and file name are narrow strings while its message is a wide one, so
  // this one record exercises both kinds of text.
  offer.version = "2.2.0";
  offer.sha256 = std::string(64, 'd');
  offer.file = "Corvantis-2.2.0.exe";
  offer.required = offer.userAsked = offer.announce = true;
  offer.message = L"Version 2.2.0 is available.";
  const UpdateOffer offerBack = roundTrip(offer, writeUpdateOffer, readUpdateOffer);
  EXPECT_EQ(offerBack.kind, 2);
  EXPECT_EQ(offerBack.version, offer.version);
  EXPECT_EQ(offerBack.sha256, offer.sha256);
  EXPECT_EQ(offerBack.file, offer.file);
  EXPECT_EQ(offerBack.message, offer.message);
  EXPECT_TRUE(offerBack.required && offerBack.userAsked && offerBack.announce);
}

TEST(ProtoRecords, WelcomeCutBeforeItsProtocolReadsZero) {
  Welcome welcome;
  // One-letter texts take six bytes each, four for the count and two for the letter, so the place
  // of the cut can be worked out by hand: 3 * 6 + 2 = 20 bytes are kept.
  welcome.version = L"v";
  welcome.dataFolder = L"d";
  welcome.logPath = L"l";
  welcome.elevated = true;
  Bytes bytes;
  writeWelcome(bytes, welcome);
  bytes.resize(3 * (4 + 2) + 2);  // three texts, then half a protocol number
  Reader reader(bytes);
  const Welcome back = readWelcome(reader);
  // The cut is reported through `failed`, yet the record is still returned: what came before the
  // cut stays, and the rest is zero, false or empty. A caller has to look at the reader to tell
  // this from a welcome that really holds such values.
  EXPECT_TRUE(reader.failed);
  EXPECT_EQ(back.logPath, L"l");
  // The two bytes that did arrive are not passed on as a number; half a value counts as none.
  EXPECT_EQ(back.protocol, 0u);
  // Written as true, so false here shows that reading did not go on past the cut.
  EXPECT_FALSE(back.elevated);
  EXPECT_TRUE(back.updateMessage.empty());
}

TEST(ProtoRecords, SnapshotCarriesRowListsOnlyWhenChanged) {
  Snapshot snapshot;
  snapshot.processRevision = 41;
  snapshot.processRowsChanged = false;
  snapshot.processRows.push_back(sampleProcessRow());  // not sent: unchanged
  snapshot.autorunRevision = 42;
  snapshot.autorunRowsChanged = true;
  // A filled row followed by a default one: the second can only be read properly if the reader
  // took exactly the bytes of the first.
  snapshot.autorunRows = {sampleAutorunRow(), AutorunRow()};
  snapshot.status = sampleEngineStatus();
  snapshot.virusTotal = sampleVirusTotalStatus();
  snapshot.running = true;
  Bytes bytes;
  writeSnapshot(bytes, snapshot);
  // The unchanged flag byte 0 is followed directly by the autorun revision.
  ASSERT_GT(bytes.size(), 17u);
  // Bytes 0 to 7 are the process revision and byte 8 is the flag for the process rows. The autorun
  // revision then fills bytes 9 to 16, which is why more than 17 bytes are required before
  // looking.
  EXPECT_EQ(bytes[8], 0);
  Reader head(bytes.data() + 9, 8);
  EXPECT_EQ(head.readU64(), 42u);

  Reader reader(bytes);
  const Snapshot back = readSnapshot(reader);
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(back.processRevision, 41u);
  EXPECT_FALSE(back.processRowsChanged);
  EXPECT_TRUE(back.processRows.empty());
  ASSERT_EQ(back.autorunRows.size(), 2u);
  EXPECT_EQ(back.autorunRows[0].name, L"Updater");
  EXPECT_EQ(back.status.scanProblems, snapshot.status.scanProblems);
  EXPECT_EQ(back.virusTotal.monthlyAllowed, 15500);
  EXPECT_TRUE(back.running);

  // The same snapshot with the flag turned on now sends the row that was held back above. The flag
  // alone decides this; the writer does not go by whether the list is empty.
  snapshot.processRowsChanged = true;
  const Snapshot withRows = roundTrip(snapshot, writeSnapshot, readSnapshot);
  ASSERT_EQ(withRows.processRows.size(), 1u);
  EXPECT_EQ(withRows.processRows[0].id, sampleProcessRow().id);
}

TEST(ProtoRecords, SnapshotCarriesProcessRowsAsChangesWithTheirOwnFlag) {
  Snapshot snapshot;
  snapshot.processRevision = 41;
  snapshot.processRowsChanged = true;
  snapshot.processRowsAsChanges = true;
  snapshot.processRowsThrough = 1234567;
  snapshot.processRowsWhole = false;
  snapshot.processRows.push_back(sampleProcessRow());
  // Rows that are gone travel as ids only, next to the rows that are new or changed. They belong
  // to the form with changes and are read back only from it.
  snapshot.removedRowIds = {5, 9};
  snapshot.running = true;
  Bytes bytes;
  writeSnapshot(bytes, snapshot);
  // The byte takes three values: 0 for no process rows, 1 for every row and 2 for changes. The
  // reader tells from it what follows, so it has to come before the rows.
  EXPECT_EQ(bytes[8], 2) << "the flag byte names the form";
  Reader reader(bytes);
  const Snapshot back = readSnapshot(reader);
  EXPECT_TRUE(reader.complete());
  EXPECT_TRUE(back.processRowsChanged);
  EXPECT_TRUE(back.processRowsAsChanges);
  EXPECT_EQ(back.processRowsThrough, 1234567u);
  EXPECT_FALSE(back.processRowsWhole);
  ASSERT_EQ(back.processRows.size(), 1u);
  EXPECT_EQ(back.processRows[0].id, sampleProcessRow().id);
  EXPECT_EQ(back.removedRowIds, (std::vector<std::uint64_t>{5, 9}));
  EXPECT_TRUE(back.running);

  // Every row, as a window without a change number receives them: flag byte 1.
  snapshot.processRowsAsChanges = false;
  // The writers append, so without this the old snapshot would stay in front and byte 8 would
  // still read 2.
  bytes.clear();
  writeSnapshot(bytes, snapshot);
  EXPECT_EQ(bytes[8], 1);
  Reader plain(bytes);
  const Snapshot whole = readSnapshot(plain);
  EXPECT_TRUE(plain.complete());
  EXPECT_FALSE(whole.processRowsAsChanges);
  EXPECT_EQ(whole.processRows.size(), 1u);
  // The snapshot still holds the ids 5 and 9 here, but the form with every row has no place for
  // them.
  EXPECT_TRUE(whole.removedRowIds.empty());
}

TEST(ProtoRecords, FilesReplyWithoutChangesEndsAfterTheLatestEvents) {
  FilesReply reply;
  reply.sequence = 9;
  reply.kernelTracing = true;
  reply.hasChanges = false;
  reply.status.eventCount = 120;
  reply.status.unsignedPrograms = 3;
  reply.status.archived = 1;
  reply.status.eventsLost = 41;
  reply.status.buffersLost = 2;
  reply.status.latest = {sampleFileEvent()};
  reply.firstId = 5;          // not sent
  reply.events.resize(3);     // not sent
  Bytes bytes;
  writeFileChanges(bytes, reply);
  // The expected end is built with the same writers: a count of 1 and the one latest event.
  // Finding it as the very last bytes shows that neither the first id nor the three events set
  // above were written after it.
  Bytes expectedTail;
  writeU32(expectedTail, 1);
  writeFileEvent(expectedTail, sampleFileEvent());
  ASSERT_GE(bytes.size(), expectedTail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - expectedTail.size()), expectedTail);
  // Eight bytes of sequence, two flags and six counters of eight bytes make 58 bytes before the
  // latest events. Only five counters were set above; the sixth is the event count written a
  // second time.
  EXPECT_EQ(bytes.size(), 8u + 1 + 1 + 6 * 8 + expectedTail.size());
  // The event count travels twice.
  Reader counts(bytes.data() + 10, 16);
  EXPECT_EQ(counts.readU64(), 120u);
  EXPECT_EQ(counts.readU64(), 120u);

  Reader reader(bytes);
  const FilesReply back = readFileChanges(reader);
  EXPECT_TRUE(reader.complete());
  EXPECT_FALSE(back.hasChanges);
  EXPECT_EQ(back.status.eventCount, 120u);
  EXPECT_EQ(back.status.unsignedPrograms, 3u);
  EXPECT_EQ(back.status.archived, 1u);
  EXPECT_EQ(back.status.eventsLost, 41u);
  EXPECT_EQ(back.status.buffersLost, 2u);
  ASSERT_EQ(back.status.latest.size(), 1u);
  EXPECT_TRUE(back.events.empty());

  // With changes, the first id and the events follow the latest events. The id set at the start
  // was ignored before and arrives now, together with the two flags and the new event list.
  reply.hasChanges = true;
  reply.reset = true;
  reply.more = true;
  reply.events = {sampleFileEvent(), FileEvent()};
  const FilesReply changed = roundTrip(reply, writeFileChanges, readFileChanges);
  EXPECT_EQ(changed.firstId, 5u);
  EXPECT_TRUE(changed.reset && changed.more);
  ASSERT_EQ(changed.events.size(), 2u);
  EXPECT_EQ(changed.events[0].archivedCopy, sampleFileEvent().archivedCopy);
}

TEST(ProtoRecords, LogLinesRoundTripAndClampTheirLevel) {
  LogLines lines;
  lines.firstSeq = 3;
  lines.nextSeq = 10;
  lines.lines = {{L"12:00:00.001", Level::Action, L"[tool.exe:12] held"},
                 {L"12:00:00.002", Level::Success, L""}};
  Bytes bytes;
  const LogLines back = roundTrip(lines, writeLogLines, readLogLines, &bytes);
  EXPECT_EQ(back.firstSeq, 3u);
  EXPECT_EQ(back.nextSeq, 10u);
  ASSERT_EQ(back.lines.size(), 2u);
  EXPECT_EQ(back.lines[0].level, Level::Action);
  EXPECT_EQ(back.lines[0].text, L"[tool.exe:12] held");
  EXPECT_EQ(back.lines[1].time, L"12:00:00.002");

  // The level byte of the first line: after two u64, the count and a 12-unit time.
  const std::size_t levelAt = 8 + 8 + 4 + 4 + 2 * 12;
  // Guards the sum above: 3 is the byte of Level::Action. If the layout moves, the test stops here
  // instead of overwriting some other byte and judging the wrong thing.
  ASSERT_EQ(bytes[levelAt], 3);
  // 7 is not a level the reader knows. It reads as Warning, and the line is still delivered.
  bytes[levelAt] = 7;
  Reader reader(bytes);
  EXPECT_EQ(readLogLines(reader).lines[0].level, Level::Warning);
}

TEST(ProtoRecords, UnknownEnumerationBytesAreClamped) {
  // Each case names a record, how to find its enumeration byte, and what the byte 0..255 reads as.
  struct Case {
    const char* name;
    std::uint8_t value;
    int expected;
    // Writes a default record, puts the given byte in place of one enumeration, reads the record
    // back and returns the result as an int, so that enumerations of different types fit one
    // table.
    std::function<int(std::uint8_t)> decode;
  };
  // Offsets of the enumeration bytes in rows whose texts are all empty.
  auto processRowByte = [](std::size_t offset) {
    // The offset is captured by value because the returned function is called later from the
    // table, when processRowByte has long returned.
    return [offset](std::uint8_t value) {
      Bytes bytes;
      writeProcessRow(bytes, ProcessRow());
      bytes[offset] = static_cast<char>(value);
      Reader reader(bytes);
      ProcessRow row = readProcessRow(reader);
      // An unknown byte must not fail the reader: only that field falls back, and the rest of the
      // record is still read to its end.
      EXPECT_TRUE(reader.complete());
      // Picks the field that lives at the patched offset. The signature takes bytes 64 to 69 and
      // the VirusTotal result 70 to 78, so the status stands at 79. The frozen and exited flags
      // follow, and the default case is the capture source at 82.
      switch (offset) {
        case 64:
          return static_cast<int>(row.signature.status);
        case 70:
          return static_cast<int>(row.virusTotal.kind);
        case 79:
          return static_cast<int>(row.status);
        default:
          return static_cast<int>(row.capturedBy);
      }
    };
  };
  auto autorunKind = [](std::uint8_t value) {
    Bytes bytes;
    writeAutorunRow(bytes, AutorunRow());
    // The id, six empty texts of four bytes, the size, the signature (6), the VirusTotal result
    // (9) and two flags come before the kind: 8 + 24 + 8 + 6 + 9 + 2 = 57.
    const std::size_t offset = 8 + 6 * 4 + 8 + 6 + 9 + 2;
    EXPECT_EQ(bytes[offset], 0);
    bytes[offset] = static_cast<char>(value);
    Reader reader(bytes);
    const AutorunRow row = readAutorunRow(reader);
    EXPECT_TRUE(reader.complete());
    return static_cast<int>(row.kind);
  };
  auto fileEventByte = [](bool action) {
    return [action](std::uint8_t value) {
      Bytes bytes;
      writeFileEvent(bytes, FileEvent());
      // The kind follows three numbers of eight bytes, so it stands at 24. For the source, add the
      // kind itself, the two paths, the process id, the two process texts, the two write counts,
      // the size and its time, which gives 73.
      const std::size_t offset = action ? 24 : 24 + 1 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 8 + 8;
      // The default record has 0 at both places. This is a first check on the sum; the cases that
      // keep their value, such as 3 for the kind, complete it.
      EXPECT_EQ(bytes[offset], 0);
      bytes[offset] = static_cast<char>(value);
      Reader reader(bytes);
      const FileEvent event = readFileEvent(reader);
      EXPECT_TRUE(reader.complete());
      return action ? static_cast<int>(event.kind) : static_cast<int>(event.source);
    };
  };
  // A byte that is out of range falls back to a value fixed for its enumeration, and that is not
  // always 0: 2 for the capture source, 5 for the VirusTotal kind and 1 for the file action. Other
  // rows show that a valid byte passes unchanged. Where the two values are neighbours, as with
  // autorun kinds 4 and 5, they also pin the upper bound, so adding an enumerator there means
  // changing the table.
  const Case cases[] = {
      {"process status 9", 9, 0, processRowByte(79)},
      {"process status 7", 7, 7, processRowByte(79)},
      {"captured by 7", 7, 2, processRowByte(82)},
      {"captured by 1", 1, 1, processRowByte(82)},
      {"VirusTotal kind 200", 200, 5, processRowByte(70)},
      {"VirusTotal kind 4", 4, 4, processRowByte(70)},
      {"signature status 9", 9, 0, processRowByte(64)},
      {"signature status 6", 6, 6, processRowByte(64)},
      {"autorun kind 5", 5, 0, autorunKind},
      {"autorun kind 4", 4, 4, autorunKind},
      {"file action 4", 4, 1, fileEventByte(true)},
      {"file action 3", 3, 3, fileEventByte(true)},
      {"file source 3", 3, 0, fileEventByte(false)},
      {"file source 2", 2, 2, fileEventByte(false)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.value), c.expected) << c.name;

  // The guard on the offsets above: the default row has these bytes where the table says.
  ProcessRow marked;
  // Four different values, 7, 1, 5 and 4, go to the four offsets, so a field that moved cannot be
  // mistaken for its neighbour. Without this check, the cases above could be patching a byte that
  // belongs to another field.
  marked.status = ProcessStatus::Exited;
  marked.capturedBy = CaptureSource::poll;
  marked.signature.status = SignatureStatus::Expired;
  marked.virusTotal.kind = VirusTotalResult::queued;
  Bytes bytes;
  writeProcessRow(bytes, marked);
  EXPECT_EQ(bytes[64], 5);
  EXPECT_EQ(bytes[70], 4);
  EXPECT_EQ(bytes[79], 7);
  EXPECT_EQ(bytes[82], 1);
  // The update state and the offer kind are carried without a clamp.
  Bytes update;
  // Spelled out field by field in the order the reader expects: state, version, percent, then
  // three texts for message, check time and link, then two flags. The check that the reader is
  // complete fails if this order or a width no longer matches.
  writeU8(update, 9);
  writeText(update, L"");
  writeU32(update, 0);
  for (int i = 0; i < 3; ++i) writeText(update, L"");
  writeBool(update, false);
  writeBool(update, false);
  Reader updateReader(update);
  EXPECT_EQ(readUpdateState(updateReader).state, 9);
  EXPECT_TRUE(updateReader.complete());
}

TEST(ProtoRecords, RowListCountBeyondTheBytesIsRefused) {
  Bytes bytes;
  writeU64(bytes, 1);
  // A flag of true is the byte 1, the form with every row, so the reader expects a count next.
  writeBool(bytes, true);
  writeU32(bytes, 1000000);  // a million process rows claimed, a few bytes present
  writeU64(bytes, 2);
  Reader reader(bytes);
  const Snapshot back = readSnapshot(reader);
  // After the count only the eight bytes of the last number are left, far too few for a million
  // rows. The count itself makes the reader fail, and no row is handed out.
  EXPECT_TRUE(reader.failed);
  EXPECT_TRUE(back.processRows.empty());
  // The bytes hold a 2 that could pass for this revision. It reads 0 because nothing more is taken
  // from the bytes once the reader has failed.
  EXPECT_EQ(back.autorunRevision, 0u);
}

}  // namespace
}  // namespace corvantis::proto
