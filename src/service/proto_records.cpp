/*
 * Turns the records exchanged by the service and its window into bytes and back. Each record has a
 * writer and a reader that go through the fields in the same order; the bytes carry no field
 * names, so a field added, dropped or moved on one side only shifts everything read after it.
 * Nested records, such as signatures and scan results, are handled by their own functions in the
 * middle of the outer one. The record readers report no failure of their own: an early end of the
 * message shows only in the reader's failed flag. Values are narrowed or clamped where a plain
 * cast could not hold them.
 */
#include "service/proto_records.h"

#include <cmath>
#include <limits>

namespace corvantis::proto {

namespace {

// Enumerations travel as their low byte.
template <typename Enum>
void writeEnum(Bytes& out, Enum value) {
  // Going through a signed 64-bit value lets the same template take enum classes and plain integer
  // kinds. Only the low eight bits survive: -1 is sent as 255 and 259 as 3, so a kind must stay
  // within 0 to 255 to arrive unchanged.
  writeU8(out, static_cast<std::uint8_t>(static_cast<std::int64_t>(value) & 0xFF));
}

// The engine's per-second series travels as whole numbers.
std::int32_t seriesValue(float value) {
  // NaN and the infinities have no integer value, and casting them would be undefined behaviour,
  // so they are sent as 0.
  if (!std::isfinite(value)) return 0;
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  const double rounded = std::round(static_cast<double>(value));
  // The comparison is made in double, which holds both int32 limits exactly; a float could not
  // hold 2147483647. Values at or past a limit are pinned to it, because the cast below is only
  // defined inside the range.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// The row's steady-clock milliseconds travel as a whole count.
std::uint64_t seenTimeValue(double ms) {
  // Written as a negated test because every comparison with NaN is false; ms <= 0 would let NaN
  // through to the cast.
  if (!(ms > 0)) return 0;  // also NaN
  // The literal is 2 to the power of 64, the first value that no longer fits. The largest uint64
  // itself has no exact double and would round up to this same number.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The cast drops the fraction: 1234.9 is sent as 1234.
  return static_cast<std::uint64_t>(ms);
}

// A timing that a cut message did not carry stays unknown (-1) rather than reading as 0 ms.
double readTiming(Reader& reader) {
  // The flag is looked at after the read, so a message that ends inside this very value also gives
  // -1.
  const double value = reader.readF64();
  return reader.failed ? -1.0 : value;
}

// A list is a u32 count followed by the items with nothing between them. An item has no length of
// its own, so the item reader must consume exactly the bytes its writer produced, or every later
// item is read from the wrong place.
template <typename T, typename Write>
void writeList(Bytes& out, const std::vector<T>& items, Write write) {
  writeU32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) write(out, item);
}

}  // namespace

// Relies on Error being the highest status. A status added after it would arrive as Pending until
// the bound here is moved too.
SignatureStatus clampSignatureStatus(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(SignatureStatus::Error)
             ? static_cast<SignatureStatus>(value)
             : SignatureStatus::Pending;
}

// Kinds above error collapse into error, so a byte of 200 reads as a failed lookup and not as a
// result.
std::int32_t clampVirusTotalKind(std::uint8_t value) {
  const std::int32_t kind = value;
  return kind <= VirusTotalResult::error ? kind : static_cast<std::int32_t>(VirusTotalResult::error);
}

// Exited is the upper bound; a higher byte reads as Analyzing, so an unknown state is not mistaken
// for a finished one.
ProcessStatus clampProcessStatus(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(ProcessStatus::Exited) ? static_cast<ProcessStatus>(value)
                                                                    : ProcessStatus::Analyzing;
}

// alreadyRunning is both the highest accepted value and the fallback, so every byte from its value
// upwards gives the same source.
CaptureSource clampCaptureSource(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(CaptureSource::alreadyRunning)
             ? static_cast<CaptureSource>(value)
             : CaptureSource::alreadyRunning;
}

// Hijacks must remain the last kind for this bound to hold; a byte beyond it is shown as a login
// item.
autostart::Kind clampAutorunKind(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(autostart::Kind::Hijacks)
             ? static_cast<autostart::Kind>(value)
             : autostart::Kind::LoginItems;
}

// Accepts 0 to 3 and turns the rest into 1, not 0. The caller casts the result to FileChangeKind,
// so a new kind needs a higher bound here.
std::int32_t clampFileAction(std::uint8_t value) { return value <= 3 ? value : 1; }

// Accepts 0 to 2; here the fallback is 0, so a byte of 9 gives source 0.
std::int32_t clampFileSource(std::uint8_t value) { return value <= 2 ? value : 0; }

// A level past Action becomes Warning, so a line with an unknown level is kept and stays visible
// as more than routine output.
Level clampLogLevel(std::uint8_t value) {
  return value <= static_cast<std::uint8_t>(Level::Action) ? static_cast<Level>(value)
                                                           : Level::Warning;
}

// Process rows, autostart rows and file events all embed this layout, so a change here changes the
// bytes of all three.
void writeSignature(Bytes& out, const SignatureInfo& signature) {
  writeEnum(out, signature.status);
  writeText(out, signature.signer);
  writeBool(out, signature.catalogSigned);
}

// The reads are separate statements because their order is the wire order; as arguments of one
// function call they could run in any order.
SignatureInfo readSignature(Reader& reader) {
  SignatureInfo signature;
  signature.status = clampSignatureStatus(reader.readU8());
  signature.signer = reader.readText();
  signature.catalogSigned = reader.readBool();
  return signature;
}

// The kind shrinks to one byte, while both counts keep their sign and full 32 bits, so a negative
// count survives the trip.
void writeVirusTotalResult(Bytes& out, const VirusTotalResult& result) {
  writeEnum(out, result.kind);
  writeI32(out, result.malicious);
  writeI32(out, result.engines);
}

VirusTotalResult readVirusTotalResult(Reader& reader) {
  VirusTotalResult result;
  result.kind = clampVirusTotalKind(reader.readU8());
  result.malicious = reader.readI32();
  result.engines = reader.readI32();
  return result;
}

// The texts and lists make the length vary, so the fields after them have no fixed offset and can
// only be reached by reading from the start.
void writeEngineStatus(Bytes& out, const EngineStatus& status) {
  writeBool(out, status.running);
  writeBool(out, status.paused);
  writeBool(out, status.kernelTracing);
  writeBool(out, status.fastFlush);
  writeBool(out, status.elevated);
  writeText(out, status.traceProblem);
  // The order inside these braces is the wire order. The reader has a matching list of addresses,
  // and the two must be edited together: swapping two counters in one of them exchanges their
  // values without any error.
  for (std::uint64_t counter : {status.checks, status.startsHandled, status.learnedKnownGood,
                                status.unsignedFlagged, status.holds, status.heldNow,
                                status.newStartupEntries}) {
    writeU64(out, counter);
  }
  // The four timings keep their fractions as F64. A negative value for an unknown timing goes out
  // unchanged.
  writeF64(out, status.lastDetectionMs);
  writeF64(out, status.meanDetectionMs);
  writeF64(out, status.minDetectionMs);
  writeF64(out, status.meanFreezeMs);
  writeU32(out, static_cast<std::uint32_t>(status.startsPerSecond.size()));
  // Each rate is rounded on its own, so 2.6 starts per second arrives as 3. The count before the
  // loop and the I32 values together form what readI32Series takes in.
  for (float value : status.startsPerSecond) writeI32(out, seriesValue(value));
  writeTextList(out, status.scanProblems);
}

EngineStatus readEngineStatus(Reader& reader) {
  EngineStatus status;
  status.running = reader.readBool();
  status.paused = reader.readBool();
  status.kernelTracing = reader.readBool();
  status.fastFlush = reader.readBool();
  status.elevated = reader.readBool();
  status.traceProblem = reader.readText();
  // Looping over addresses lets one read statement fill all seven counters, in the order in which
  // the writer lists their values.
  for (std::uint64_t* counter : {&status.checks, &status.startsHandled, &status.learnedKnownGood,
                                 &status.unsignedFlagged, &status.holds, &status.heldNow,
                                 &status.newStartupEntries}) {
    *counter = reader.readU64();
  }
  // Plain F64 reads would lose the difference between a missing timing and a real one; each of the
  // four is checked separately, so those that arrived before a cut keep their values.
  status.lastDetectionMs = readTiming(reader);
  status.meanDetectionMs = readTiming(reader);
  status.minDetectionMs = readTiming(reader);
  status.meanFreezeMs = readTiming(reader);
  for (std::int32_t value : reader.readI32Series()) {
    // A float holds whole numbers exactly only up to 16777216; a larger rate may come back
    // slightly changed.
    status.startsPerSecond.push_back(static_cast<float>(value));
  }
  status.scanProblems = reader.readTextList();
  return status;
}

// Fourteen signed numbers go out first, in the order of this list. The reader repeats the order
// with addresses, so a new number has to be put at the same position in both.
void writeVirusTotalStatus(Bytes& out, const VirusTotalStatus& status) {
  for (std::int64_t number :
       {status.requests, status.found, status.notFound, status.flagged, status.rateLimited,
        status.errors, status.cacheHits, status.queued, status.hourlyUsed, status.hourlyAllowed,
        status.dailyUsed, status.dailyAllowed, status.monthlyUsed, status.monthlyAllowed}) {
    writeI64(out, number);
  }
  // The quota time travels unsigned, which is why it stands apart from the signed loop.
  writeU64(out, status.quotaTime);
  writeBool(out, status.quotaFailed);
  writeBool(out, status.keyRejected);
  writeBool(out, status.quotaExhausted);
}

VirusTotalStatus readVirusTotalStatus(Reader& reader) {
  VirusTotalStatus status;
  for (std::int64_t* number :
       {&status.requests, &status.found, &status.notFound, &status.flagged, &status.rateLimited,
        &status.errors, &status.cacheHits, &status.queued, &status.hourlyUsed,
        &status.hourlyAllowed, &status.dailyUsed, &status.dailyAllowed, &status.monthlyUsed,
        &status.monthlyAllowed}) {
    *number = reader.readI64();
  }
  status.quotaTime = reader.readU64();
  status.quotaFailed = reader.readBool();
  status.keyRejected = reader.readBool();
  status.quotaExhausted = reader.readBool();
  return status;
}

// Version and protocol come before the folders so that they can be decoded on their own by
// readHelloHead.
void writeHello(Bytes& out, const Hello& hello) {
  writeText(out, hello.version);
  writeU32(out, hello.protocol);
  writeTextList(out, hello.userFolders);
}

// The head must be read first: the folder list starts where the head ends.
Hello readHello(Reader& reader) {
  Hello hello = readHelloHead(reader);
  readHelloFolders(reader, hello);
  return hello;
}

// Stops right after the protocol number, leaving the reader at the folder list. A caller can look
// at the protocol before it decodes the rest with readHelloFolders on the same reader.
Hello readHelloHead(Reader& reader) {
  Hello hello;
  hello.version = reader.readText();
  hello.protocol = reader.readU32();
  return hello;
}

// Needs the reader exactly where readHelloHead left it. It replaces the folder list and leaves
// version and protocol untouched.
void readHelloFolders(Reader& reader, Hello& hello) { hello.userFolders = reader.readTextList(); }

// Also embedded in the welcome record, so a field added here moves every welcome field that
// follows the status.
void writeStatus(Bytes& out, const Status& status) {
  writeBool(out, status.running);
  writeBool(out, status.paused);
  writeBool(out, status.watchdogOn);
  writeEnum(out, status.updateState);
  writeText(out, status.updateVersion);
  writeU32(out, status.updatePercent);
  writeBool(out, status.passwordSet);
  writeBool(out, status.menuPassword);
  writeBool(out, status.windowPassword);
}

Status readStatus(Reader& reader) {
  Status status;
  status.running = reader.readBool();
  status.paused = reader.readBool();
  status.watchdogOn = reader.readBool();
  // The byte is taken without a clamp, so code that uses the state must cope with values it does
  // not know.
  status.updateState = reader.readU8();
  status.updateVersion = reader.readText();
  // The percentage is unsigned here but signed in UpdateState; the two layouts cannot be read with
  // each other's function.
  status.updatePercent = reader.readU32();
  status.passwordSet = reader.readBool();
  status.menuPassword = reader.readBool();
  status.windowPassword = reader.readBool();
  return status;
}

// The protocol number comes after three texts here, while in the hello it follows one. The status
// is written in place with no length before it, so readWelcome must call readStatus at the same
// point.
void writeWelcome(Bytes& out, const Welcome& welcome) {
  writeText(out, welcome.version);
  writeText(out, welcome.dataFolder);
  writeText(out, welcome.logPath);
  writeU32(out, welcome.protocol);
  writeBool(out, welcome.elevated);
  writeBool(out, welcome.programFilesInstall);
  writeBool(out, welcome.noSettingsFile);
  writeStatus(out, welcome.status);
  writeText(out, welcome.updateMessage);
  writeText(out, welcome.updateCheckTime);
  writeText(out, welcome.updateLink);
  writeBool(out, welcome.updateFailed);
  writeBool(out, welcome.upToDate);
}

Welcome readWelcome(Reader& reader) {
  Welcome welcome;
  welcome.version = reader.readText();
  welcome.dataFolder = reader.readText();
  welcome.logPath = reader.readText();
  welcome.protocol = reader.readU32();
  welcome.elevated = reader.readBool();
  welcome.programFilesInstall = reader.readBool();
  welcome.noSettingsFile = reader.readBool();
  // Consumes the nested status completely; the update texts begin at the next byte.
  welcome.status = readStatus(reader);
  welcome.updateMessage = reader.readText();
  welcome.updateCheckTime = reader.readText();
  welcome.updateLink = reader.readText();
  welcome.updateFailed = reader.readBool();
  welcome.upToDate = reader.readBool();
  return welcome;
}

// Used for a single held program in an event as well as for each row of a snapshot, so both change
// together when a field does.
void writeProcessRow(Bytes& out, const ProcessRow& row) {
  writeU64(out, row.id);
  writeU32(out, row.pid);
  writeU32(out, row.parentPid);
  writeU64(out, row.started);
  writeText(out, row.name);
  writeText(out, row.path);
  writeText(out, row.parentName);
  writeText(out, row.parentPath);
  writeText(out, row.timeText);
  writeText(out, row.reason);
  writeText(out, row.sha256);
  writeText(out, row.md5);
  writeU64(out, row.size);
  writeSignature(out, row.signature);
  writeVirusTotalResult(out, row.virusTotal);
  writeEnum(out, row.status);
  writeBool(out, row.frozen);
  writeBool(out, row.exited);
  writeEnum(out, row.capturedBy);
  writeF64(out, row.detectionMs);
  writeF64(out, row.freezeMs);
  // Unlike the two timings before it, this one loses its fraction and cannot be negative: 12.7
  // arrives as 12 and -1 as 0.
  writeU64(out, seenTimeValue(row.seenAtMs));
  writeBool(out, row.alreadyRunning);
  writeU64(out, row.caught);
  writeText(out, row.droppedBy);
  writeText(out, row.dropperPath);
  writeU64(out, row.droppedMsBeforeRun);
  writeText(out, row.allowedBy);
}

ProcessRow readProcessRow(Reader& reader) {
  ProcessRow row;
  row.id = reader.readU64();
  row.pid = reader.readU32();
  row.parentPid = reader.readU32();
  row.started = reader.readU64();
  row.name = reader.readText();
  row.path = reader.readText();
  row.parentName = reader.readText();
  row.parentPath = reader.readText();
  row.timeText = reader.readText();
  row.reason = reader.readText();
  row.sha256 = reader.readText();
  row.md5 = reader.readText();
  row.size = reader.readU64();
  row.signature = readSignature(reader);
  row.virusTotal = readVirusTotalResult(reader);
  // Status and capture source go through their clamps, so the row never holds an enumerator
  // outside the known range.
  row.status = clampProcessStatus(reader.readU8());
  row.frozen = reader.readBool();
  row.exited = reader.readBool();
  row.capturedBy = clampCaptureSource(reader.readU8());
  // A row cut before this point shows both timings as unknown, not as an instant detection.
  row.detectionMs = readTiming(reader);
  row.freezeMs = readTiming(reader);
  row.seenAtMs = static_cast<double>(reader.readU64());
  row.alreadyRunning = reader.readBool();
  row.caught = reader.readU64();
  row.droppedBy = reader.readText();
  row.dropperPath = reader.readText();
  row.droppedMsBeforeRun = reader.readU64();
  row.allowedBy = reader.readText();
  return row;
}

// The signature and scan result sit in the middle of the row, after the size. The kind and the
// fields that describe the entry's origin come after the two flags that follow them.
void writeAutorunRow(Bytes& out, const AutorunRow& row) {
  writeU64(out, row.id);
  writeText(out, row.location);
  writeText(out, row.name);
  writeText(out, row.command);
  writeText(out, row.image);
  writeText(out, row.sha256);
  writeText(out, row.firstSeenText);
  writeU64(out, row.size);
  writeSignature(out, row.signature);
  writeVirusTotalResult(out, row.virusTotal);
  writeBool(out, row.startupFile);
  writeBool(out, row.deleted);
  writeEnum(out, row.kind);
  writeText(out, row.source);
  writeText(out, row.key);
  writeText(out, row.sid);
  writeText(out, row.user);
  writeText(out, row.payload);
  writeText(out, row.detail);
  writeText(out, row.group);
  writeText(out, row.publisher);
  writeU32(out, row.flags);
  writeU32(out, row.allowed);
  writeU64(out, row.firstSeen);
  writeText(out, row.backupId);
}

AutorunRow readAutorunRow(Reader& reader) {
  AutorunRow row;
  row.id = reader.readU64();
  row.location = reader.readText();
  row.name = reader.readText();
  row.command = reader.readText();
  row.image = reader.readText();
  row.sha256 = reader.readText();
  row.firstSeenText = reader.readText();
  row.size = reader.readU64();
  row.signature = readSignature(reader);
  row.virusTotal = readVirusTotalResult(reader);
  row.startupFile = reader.readBool();
  row.deleted = reader.readBool();
  // Only the kind is clamped; flags and allowed below are taken as full 32-bit values.
  row.kind = clampAutorunKind(reader.readU8());
  row.source = reader.readText();
  row.key = reader.readText();
  row.sid = reader.readText();
  row.user = reader.readText();
  row.payload = reader.readText();
  row.detail = reader.readText();
  row.group = reader.readText();
  row.publisher = reader.readText();
  row.flags = reader.readU32();
  row.allowed = reader.readU32();
  row.firstSeen = reader.readU64();
  row.backupId = reader.readText();
  return row;
}

// Rows are the large part of a snapshot and are sent only when their changed flag is set, while
// revisions, engine status, scan status and the running flag are always present. Without rows the
// reader gets empty lists, and must use the changed flags to tell that from a list that really is
// empty.
void writeSnapshot(Bytes& out, const Snapshot& snapshot) {
  writeU64(out, snapshot.processRevision);
  // The flag byte says the form: 0 no rows, 1 every row, 2 the changes.
  writeU8(out, !snapshot.processRowsChanged ? 0 : snapshot.processRowsAsChanges ? 2 : 1);
  // The change form carries two fields ahead of the rows and the removed ids behind them. The
  // condition repeats the one for the flag byte: asChanges without changed gives 0 and writes
  // nothing here.
  if (snapshot.processRowsChanged && snapshot.processRowsAsChanges) {
    writeU64(out, snapshot.processRowsThrough);
    writeBool(out, snapshot.processRowsWhole);
    writeList(out, snapshot.processRows, writeProcessRow);
    writeList(out, snapshot.removedRowIds, [](Bytes& bytes, std::uint64_t id) { writeU64(bytes, id); });
  } else if (snapshot.processRowsChanged) {
    writeList(out, snapshot.processRows, writeProcessRow);
  }
  writeU64(out, snapshot.autorunRevision);
  writeBool(out, snapshot.autorunRowsChanged);
  // The list is left out entirely when the flag is false, without even a zero count, so the reader
  // has to test the flag too.
  if (snapshot.autorunRowsChanged) writeList(out, snapshot.autorunRows, writeAutorunRow);
  writeEngineStatus(out, snapshot.status);
  writeVirusTotalStatus(out, snapshot.virusTotal);
  writeBool(out, snapshot.running);
}

Snapshot readSnapshot(Reader& reader) {
  Snapshot snapshot;
  snapshot.processRevision = reader.readU64();
  const std::uint8_t form = reader.readU8();
  // A form other than 0 or 2 is read as a full list: 7 sets processRowsChanged but not
  // processRowsAsChanges.
  snapshot.processRowsChanged = form != 0;
  snapshot.processRowsAsChanges = form == 2;
  const bool asChanges = snapshot.processRowsAsChanges;
  if (asChanges) {
    snapshot.processRowsThrough = reader.readU64();
    snapshot.processRowsWhole = reader.readBool();
  }
  // Forms 1 and 2 share this read because the rows have the same layout in both; only the parts
  // around them differ.
  if (snapshot.processRowsChanged) {
    snapshot.processRows = reader.readRecordList<ProcessRow>(readProcessRow);
  }
  // Must come after the rows, since the writer puts the removed ids behind them.
  if (asChanges) {
    snapshot.removedRowIds = reader.readRecordList<std::uint64_t>([](Reader& r) { return r.readU64(); });
  }
  snapshot.autorunRevision = reader.readU64();
  snapshot.autorunRowsChanged = reader.readBool();
  if (snapshot.autorunRowsChanged) {
    snapshot.autorunRows = reader.readRecordList<AutorunRow>(readAutorunRow);
  }
  snapshot.status = readEngineStatus(reader);
  snapshot.virusTotal = readVirusTotalStatus(reader);
  snapshot.running = reader.readBool();
  return snapshot;
}

// The same layout serves the latest events in the status and the events of a reply, so both lists
// are read by readFileEvent.
void writeFileEvent(Bytes& out, const FileEvent& event) {
  writeU64(out, event.id);
  writeU64(out, event.time);
  writeU64(out, event.made);
  writeEnum(out, event.kind);
  writeText(out, event.path);
  writeText(out, event.oldPath);
  writeU32(out, event.pid);
  writeText(out, event.process);
  writeText(out, event.processPath);
  writeU64(out, event.writes);
  writeU32(out, event.overwrites);
  writeU64(out, event.size);
  writeU64(out, event.sizeTime);
  writeEnum(out, event.source);
  writeU64(out, event.eventTime);
  writeBool(out, event.program);
  writeBool(out, event.checked);
  writeSignature(out, event.signature);
  writeBool(out, event.fromInternet);
  writeText(out, event.sha256);
  writeText(out, event.md5);
  writeU32(out, event.sessionPid);
  writeText(out, event.session);
  writeText(out, event.sessionPath);
  writeText(out, event.archivedCopy);
  writeBool(out, event.notChecked);
}

FileEvent readFileEvent(Reader& reader) {
  FileEvent event;
  event.id = reader.readU64();
  event.time = reader.readU64();
  event.made = reader.readU64();
  // The clamp works on the number before the cast, so a byte of 200 becomes kind 1 and not an
  // enumerator that does not exist.
  event.kind = static_cast<FileChangeKind>(clampFileAction(reader.readU8()));
  event.path = reader.readText();
  event.oldPath = reader.readText();
  event.pid = reader.readU32();
  event.process = reader.readText();
  event.processPath = reader.readText();
  event.writes = reader.readU64();
  event.overwrites = reader.readU32();
  event.size = reader.readU64();
  event.sizeTime = reader.readU64();
  event.source = static_cast<FileEventSource>(clampFileSource(reader.readU8()));
  event.eventTime = reader.readU64();
  event.program = reader.readBool();
  event.checked = reader.readBool();
  event.signature = readSignature(reader);
  event.fromInternet = reader.readBool();
  event.sha256 = reader.readText();
  event.md5 = reader.readText();
  event.sessionPid = reader.readU32();
  event.session = reader.readText();
  event.sessionPath = reader.readText();
  event.archivedCopy = reader.readText();
  event.notChecked = reader.readBool();
  return event;
}

// The status and its latest events are sent with every reply; firstId, the two flags and the event
// list follow only when hasChanges is set.
void writeFileChanges(Bytes& out, const FilesReply& reply) {
  writeU64(out, reply.sequence);
  writeBool(out, reply.kernelTracing);
  writeBool(out, reply.hasChanges);
  // The event count travels twice: once on its own, once as the status's first field.
  writeU64(out, reply.status.eventCount);
  writeU64(out, reply.status.eventCount);
  writeU64(out, reply.status.unsignedPrograms);
  writeU64(out, reply.status.archived);
  writeU64(out, reply.status.eventsLost);
  writeU64(out, reply.status.buffersLost);
  writeList(out, reply.status.latest, writeFileEvent);
  // The message ends here when there is nothing new. readFileChanges returns at the same point,
  // and a field added below this line is not sent in that case.
  if (!reply.hasChanges) return;
  writeU64(out, reply.firstId);
  writeBool(out, reply.reset);
  writeBool(out, reply.more);
  writeList(out, reply.events, writeFileEvent);
}

FilesReply readFileChanges(Reader& reader) {
  FilesReply reply;
  reply.sequence = reader.readU64();
  reply.kernelTracing = reader.readBool();
  reply.hasChanges = reader.readBool();
  // Both copies land in the same field and the second one stays. Both reads are needed, because
  // leaving one out would shift the rest of the reply by eight bytes.
  reply.status.eventCount = reader.readU64();
  reply.status.eventCount = reader.readU64();
  reply.status.unsignedPrograms = reader.readU64();
  reply.status.archived = reader.readU64();
  reply.status.eventsLost = reader.readU64();
  reply.status.buffersLost = reader.readU64();
  reply.status.latest = reader.readRecordList<FileEvent>(readFileEvent);
  if (!reply.hasChanges) return reply;
  reply.firstId = reader.readU64();
  reply.reset = reader.readBool();
  reply.more = reader.readBool();
  reply.events = reader.readRecordList<FileEvent>(readFileEvent);
  return reply;
}

// The two sequence numbers come ahead of the lines and are sent even when the list is empty.
void writeLogLines(Bytes& out, const LogLines& lines) {
  writeU64(out, lines.firstSeq);
  writeU64(out, lines.nextSeq);
  writeList(out, lines.lines, [](Bytes& bytes, const LogLine& line) {
    writeText(bytes, line.time);
    writeEnum(bytes, line.level);
    writeText(bytes, line.text);
  });
}

LogLines readLogLines(Reader& reader) {
  LogLines lines;
  lines.firstSeq = reader.readU64();
  lines.nextSeq = reader.readU64();
  lines.lines = reader.readRecordList<LogLine>([](Reader& in) {
    LogLine line;
    line.time = in.readText();
    // The level is a single byte between two texts and is clamped, so each decoded line has a
    // level from the known range.
    line.level = clampLogLevel(in.readU8());
    line.text = in.readText();
    return line;
  });
  return lines;
}

// Six unsigned numbers go out in list order, the two delivery times included, followed by the last
// error text. readTelegramStatus lists the addresses in the same order.
void writeTelegramStatus(Bytes& out, const telegram::Notifier::Status& status) {
  for (std::uint64_t number : {status.sent, status.failed, status.dropped, status.suppressed,
                               status.lastDelivery, status.lastFailure}) {
    writeU64(out, number);
  }
  writeText(out, status.lastError);
}

telegram::Notifier::Status readTelegramStatus(Reader& reader) {
  telegram::Notifier::Status status;
  for (std::uint64_t* number : {&status.sent, &status.failed, &status.dropped, &status.suppressed,
                                &status.lastDelivery, &status.lastFailure}) {
    *number = reader.readU64();
  }
  status.lastError = reader.readText();
  return status;
}

// Used for the update state event. The percentage goes out as I32, so a negative value is kept.
void writeUpdateState(Bytes& out, const UpdateState& state) {
  writeEnum(out, state.state);
  writeText(out, state.version);
  writeI32(out, state.percent);
  writeText(out, state.message);
  writeText(out, state.checkTime);
  writeText(out, state.link);
  writeBool(out, state.failed);
  writeBool(out, state.upToDate);
}

UpdateState readUpdateState(Reader& reader) {
  UpdateState state;
  // Not clamped: each byte value from 0 to 255 reaches the record.
  state.state = reader.readU8();
  state.version = reader.readText();
  state.percent = reader.readI32();
  state.message = reader.readText();
  state.checkTime = reader.readText();
  state.link = reader.readText();
  state.failed = reader.readBool();
  state.upToDate = reader.readBool();
  return state;
}

// Version, hash and file go out through writeBytes and only the message as text, so the reader
// must use readBytes for those three.
void writeUpdateOffer(Bytes& out, const UpdateOffer& offer) {
  writeEnum(out, offer.kind);
  writeBytes(out, offer.version);
  writeBytes(out, offer.sha256);
  writeBytes(out, offer.file);
  writeBool(out, offer.required);
  writeText(out, offer.message);
  writeBool(out, offer.userAsked);
  writeBool(out, offer.announce);
}

UpdateOffer readUpdateOffer(Reader& reader) {
  UpdateOffer offer;
  // The kind is passed on as received, with no fallback for unknown values, so whoever acts on the
  // offer has to handle them.
  offer.kind = reader.readU8();
  offer.version = reader.readBytes();
  offer.sha256 = reader.readBytes();
  offer.file = reader.readBytes();
  offer.required = reader.readBool();
  offer.message = reader.readText();
  offer.userAsked = reader.readBool();
  offer.announce = reader.readBool();
  return offer;
}

}  // namespace corvantis::proto
