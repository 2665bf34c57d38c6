// The administrative commands of the executable (--install-service, --uninstall-service,
// --start-service, --stop-service, --watchdog), the elevated approval of autostart changes
// (--approve-autoruns), and the small pieces the window's start-up shares with them: the message box
// shown before any window exists, the program's own path, elevated runs, and the two questions about
// a service that does not run.
//
// The commands run without a window, need administrator rights (they run themselves elevated when
// started without), keep the machine switches consistent with what happened and end with an exit
// code the caller can wait for. "--quiet" anywhere suppresses every message box of a command.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/service_install.h"
#include "service/sessions.h"

namespace corvantis {

// Exit codes of the approval run.
inline constexpr int kApproved = 0;
inline constexpr int kApprovalRefused = 1;
inline constexpr int kApprovalNotAsked = 2;  // no token, or not elevated
inline constexpr int kServiceUnreachable = 3;
inline constexpr int kDeclined = 1223;  // ERROR_CANCELLED: the user said no

// A message box without a main window: caption "Corvantis", brought to the foreground.
int showBox(const std::wstring& text, UINT type, HWND owner = nullptr);
// The process is elevated (a test may say otherwise).
bool processElevated();
// The running executable's full path.
std::wstring modulePath();

// Empty text: false. Otherwise true, after an error box unless quiet.
bool commandErrorBox(const std::wstring& text, bool quiet);
// Asks a running service to read the watchdog switch again (request 30); silent on every failure.
void notifyWatchdogReload();
// Runs "--approve-autoruns <token>" elevated and waits; true when it approved.
bool runApproveAutoruns(const std::wstring& token);

// Runs the first administrative command of the command line; 2 when there is none.
int runServiceCommand(const std::wstring& commandLine);
// True when elevated; otherwise runs the same command line elevated, puts its exit code (or 1223
// when it did not start or end in time) in `exitCode` and returns false.
bool ensureElevated(const std::wstring& commandLine, int& exitCode);
// Starts the window again after an installation or removal: standalone and elevated, or as the
// user's connected window through Explorer when the service runs.
void restartWindow(bool standalone);
// The elevated approval: shows what the token would approve (showApprovalDialog) and, on yes,
// approves it.
int approveAutoruns(const std::wstring& token);
// The data-folder refusal and the question whether to run without the service; true for yes.
bool offerRunWithoutService(HWND owner);
// 0: connect, 1: wait on (a tray start while the service is stopped), 2: ask the user.
int serviceStartDecision(service::State state, bool trayStart, std::uint64_t waitedMs, bool refused);

// The text of the approval question for an administrator: every entry on a line of its own, control
// characters in the program and the entries escaped. The first `notOwn` entries lie outside the
// asking user's own places and are listed first under a heading of their own, the rest under
// another.
std::wstring approvalQuestion(std::uint8_t action, std::uint32_t pid, const std::wstring& program,
                              const std::vector<std::wstring>& entries, std::size_t notOwn);

// Moves a user's own data into the service's folder (the previous product's data first, when the
// folder has none): up to three attempts 700 ms apart, every problem logged; after a copy `reload`
// asks the service to read what arrived. Only an administrator's process can write that folder.
void moveDataIntoServiceFolder(const std::wstring& source, const std::wstring& target,
                               const std::function<bool(std::wstring& reason)>& reload);

// The watchdog password's record on its way to the elevated command: a new file in the user's
// temporary folder that only the user, SYSTEM and Administrators can open. False when it could not
// be written; the path otherwise.
bool writePasswordRecordFile(const std::wstring& record, std::wstring& path);
// Reads the record from such a file and deletes the file. False with a sentence when the path is no
// such file, it cannot be read, or what it holds is no well-formed record.
bool takePasswordRecordFile(const std::wstring& path, std::wstring& record, std::wstring& error);

// Closes the other copies of this program outside session 0; one that does not close in this
// session is ended, and the programs its journal lists are released once it has ended; any other is
// left running. Every forced end and every copy left running is logged.
service::CloseReport closeOtherCopies();
// The release of a copy that did not close (see closeOtherCopies), for the journal folders given.
service::HeldRelease heldReleaseOf(std::uint32_t ownSession, std::vector<std::wstring> journalFolders);

namespace test_seams {
// Tests only: replaces every message box shown without a window (text, type) -> answer; an empty
// function restores the real one. Returns the previous replacement.
using MessageBoxCall = std::function<int(const std::wstring& text, UINT type)>;
MessageBoxCall setMessageBox(MessageBoxCall call);
// Tests only: replaces the elevation test.
using ElevationCheck = std::function<bool()>;
ElevationCheck setElevation(ElevationCheck check);
}  // namespace test_seams

}  // namespace corvantis
