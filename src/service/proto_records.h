// The records that cross the service pipe, each with one writer and one decoder that read exactly
// what they write, in the same order. Records owned elsewhere (process rows, autostart rows, the
// engine's status, log lines, the notifier's status) are carried field by field; the pipe's own
// records are defined here. A decoder starts from the record's defaults, clamps enumerations so
// an unknown value never reaches the program, and leaves `failed` on the reader for the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"
#include "core/log.h"
#include "core/signature.h"
#include "engine/engine_status.h"
#include "engine/process_row.h"
#include "files/file_monitor.h"
#include "host/update_state.h"
#include "net/telegram_notifier.h"
#include "net/virustotal_result.h"
#include "service/wire.h"

namespace corvantis {

// The host's UpdateState travels whole to the windows (event 7, the status and the welcome).
namespace proto {

// The window's hello (request 1).
struct Hello {
  std::wstring version;                   // the window's version text
  std::uint32_t protocol = protocolVersion;
  std::vector<std::wstring> userFolders;  // nine known folders and the temporary folder
};

// The service status (reply of request 3, part of the welcome).
struct Status {
  bool running = false;
  bool paused = false;
  bool watchdogOn = false;
  std::int32_t updateState = 0;      // UpdateState::state
  std::wstring updateVersion;        // UpdateState::version
  std::uint32_t updatePercent = 0;   // UpdateState::percent
  bool passwordSet = false;
  bool menuPassword = false;
  bool windowPassword = false;
};

// The reply to the hello.
struct Welcome {
  std::wstring version;  // the service's own version text
  std::wstring dataFolder;
  std::wstring logPath;
  std::uint32_t protocol = protocolVersion;
  bool elevated = false;
  bool programFilesInstall = false;
  bool noSettingsFile = false;
  Status status;
  std::wstring updateMessage;    // UpdateState::message
  std::wstring updateCheckTime;  // UpdateState::checkTime
  std::wstring updateLink;       // UpdateState::link
  bool updateFailed = false;
  bool upToDate = false;
};

// The result of one update check (event 8).
struct UpdateOffer {
  std::int32_t kind = 0;  // 0 the check failed, 1 up to date, 2 a newer version is available
  std::string version;    // UTF-8
  std::string sha256;     // 64 hexadecimal characters
  std::string file;       // the setup's file name
  bool required = false;
  std::wstring message;
  bool userAsked = false;  // the window then offers even a version the user skipped
  bool announce = false;   // the window is to offer the update (kind 2 only)
};

// The engine snapshot (reply of request 4). Row lists travel only when their revision changed.
// A window that sends its process-row change number with the request gets the process rows as
// changes: the rows added or changed after it and the ids of rows removed (the whole list when the
// service cannot tell); one that does not gets every row.
struct Snapshot {
  std::uint64_t processRevision = 0;
  bool processRowsChanged = false;
  bool processRowsAsChanges = false;  // the process rows travel as changes (flag byte 2 in place of true)
  std::vector<ProcessRow> processRows;
  std::uint64_t processRowsThrough = 0;  // changes form: the change number the rows bring the window to
  bool processRowsWhole = false;         // changes form: the rows are the whole list
  std::vector<std::uint64_t> removedRowIds;  // changes form
  std::uint64_t autorunRevision = 0;
  bool autorunRowsChanged = false;
  std::vector<AutorunRow> autorunRows;
  EngineStatus status;
  VirusTotalStatus virusTotal;
  bool running = false;
};

// One file-monitor event, as the file monitor keeps it; the pipe carries every field but its change
// sequence (a decoded event has sequence 0).
using FileEvent = ::corvantis::FileEvent;

// The file monitor's status as the files reply carries it.
struct FileStatus {
  std::uint64_t eventCount = 0;
  std::uint64_t unsignedPrograms = 0;
  std::uint64_t archived = 0;
  std::vector<FileEvent> latest;  // at most 8, newest first
  std::uint64_t eventsLost = 0;   // the kernel trace's lost events
  std::uint64_t buffersLost = 0;  // and its lost real-time buffers
};

// The reply of request 6; the changes part travels only with `hasChanges`.
struct FilesReply {
  std::uint64_t sequence = 0;
  bool kernelTracing = false;
  bool hasChanges = false;
  FileStatus status;
  std::uint64_t firstId = 0;
  bool reset = false;
  bool more = false;
  std::vector<FileEvent> events;  // at most 5000, by sequence
};

// The reply of request 5.
struct LogLines {
  std::uint64_t firstSeq = 0;
  std::uint64_t nextSeq = 0;
  std::vector<LogLine> lines;
};

// Enumerations read as one byte; an unknown value becomes the named fallback.
SignatureStatus clampSignatureStatus(std::uint8_t value);      // unknown: Pending (none)
std::int32_t clampVirusTotalKind(std::uint8_t value);          // unknown: error
ProcessStatus clampProcessStatus(std::uint8_t value);          // unknown: Analyzing
CaptureSource clampCaptureSource(std::uint8_t value);          // unknown: already running
autostart::Kind clampAutorunKind(std::uint8_t value);          // unknown: Login items
std::int32_t clampFileAction(std::uint8_t value);              // unknown: Written
std::int32_t clampFileSource(std::uint8_t value);              // unknown: live
Level clampLogLevel(std::uint8_t value);                       // unknown: Warning

void writeSignature(Bytes& out, const SignatureInfo& signature);
SignatureInfo readSignature(Reader& reader);
void writeVirusTotalResult(Bytes& out, const VirusTotalResult& result);
VirusTotalResult readVirusTotalResult(Reader& reader);
void writeEngineStatus(Bytes& out, const EngineStatus& status);
EngineStatus readEngineStatus(Reader& reader);
void writeVirusTotalStatus(Bytes& out, const VirusTotalStatus& status);
VirusTotalStatus readVirusTotalStatus(Reader& reader);

void writeHello(Bytes& out, const Hello& hello);
Hello readHello(Reader& reader);
// A hello in two steps: the version and the protocol, which a hello of every protocol begins with
// (a hello that ends before them reads an empty version and protocol 0), and then the folders,
// laid out as this protocol lays them out.
Hello readHelloHead(Reader& reader);
void readHelloFolders(Reader& reader, Hello& hello);
void writeStatus(Bytes& out, const Status& status);
Status readStatus(Reader& reader);
void writeWelcome(Bytes& out, const Welcome& welcome);
Welcome readWelcome(Reader& reader);
void writeProcessRow(Bytes& out, const ProcessRow& row);
ProcessRow readProcessRow(Reader& reader);
void writeAutorunRow(Bytes& out, const AutorunRow& row);
AutorunRow readAutorunRow(Reader& reader);
void writeSnapshot(Bytes& out, const Snapshot& snapshot);
Snapshot readSnapshot(Reader& reader);
void writeFileEvent(Bytes& out, const FileEvent& event);
FileEvent readFileEvent(Reader& reader);
void writeFileChanges(Bytes& out, const FilesReply& reply);
FilesReply readFileChanges(Reader& reader);
void writeLogLines(Bytes& out, const LogLines& lines);
LogLines readLogLines(Reader& reader);
void writeTelegramStatus(Bytes& out, const telegram::Notifier::Status& status);
telegram::Notifier::Status readTelegramStatus(Reader& reader);
void writeUpdateState(Bytes& out, const UpdateState& state);
UpdateState readUpdateState(Reader& reader);
void writeUpdateOffer(Bytes& out, const UpdateOffer& offer);
UpdateOffer readUpdateOffer(Reader& reader);

}  // namespace proto

}  // namespace corvantis
