// Every kind of request a window may send the service, with what the service holds to for each in
// one entry: who may send it, whether it changes what the service holds (the dispatcher then
// records it in the service's own file), which per-user limit a standard user's requests of it
// count against, and whether its work runs on the service's loop. The one list below makes both
// the wire's enum and the table, so a kind cannot be added without saying all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvantis {

// Who may send a request of the kind.
enum class SenderRule : std::uint8_t {
  Anyone,          // no password is asked
  Menu,            // the watchdog password while the menu switch is on
  Window,          // the watchdog password while the window switch is on
  MenuOrWindow,    // the watchdog password while either switch is on
  Password,        // the watchdog password whenever the watchdog is on; refused while it is off
  NotUnderWindow,  // no password travels: refused outright while the window switch is on
  Admin,           // administrators only
  AdminOrMenu,     // an administrator, or anyone with the menu password
  PipeServer,      // taken by the pipe server; never a request of the dispatcher
};

// Whether the sender rule covers every request of the kind, or only those the payload makes
// weightier (pausing, not resuming; letting a held program run, not ending it).
enum class GuardReach : std::uint8_t { All, Some };

// Whether a request of the kind can change what the service holds; if so the dispatcher records
// the change its handler made through the folded record (Log::record) in the service's own file.
enum class RecordRule : std::uint8_t { No, Changes };

// The per-user limit a standard user's requests of the kind count against.
enum class UserLimit : std::uint8_t {
  None,
  WindowLog,      // WindowLogLimiter: counted by the line's length when it is written
  WholeLists,     // WholeListLimiter: counted when a whole activity list is given
  Rescans,        // RescanLimiter, administrators' requests as well: each asks for a scan of everything
  BackupChanges,  // BackupChangeLimiter
  TelegramTests,  // TelegramTestLimiter
};

// Whether the request's work runs on the service's loop: not at all, as one job it waits for, or
// posted without waiting (one at a time).
enum class LoopUse : std::uint8_t { No, Job, Posted };

// name, number on the wire (u32), sender, guards, record, limit, loop.
// Payloads: Snapshot u64 process revision, u64 autostart revision[, u64 process-row change number];
// SettingsChanged and FilesSettingsChanged text settings, text password; ApprovalDetails text
// token, reply u8 action, u32 pid, text program, text list of entries, u32 how many of them, from
// the first, lie outside the asking user's own places; BackupNote text backup name, text note, text
// password, reply u8 written, text message; DeleteBackups text list of backup names, text
// password, reply text list of the names deleted, text list of the reasons the others were not.
#define CORVANTIS_REQUEST_KINDS(KIND)                                               \
  KIND(Hello, 1, Anyone, All, No, None, Job)                                        \
  KIND(Subscribe, 2, PipeServer, All, No, None, No)                                 \
  KIND(Status, 3, Anyone, All, No, None, No)                                        \
  KIND(Snapshot, 4, Anyone, All, No, WholeLists, No)                                \
  KIND(LogLines, 5, Anyone, All, No, None, No)                                      \
  KIND(FileChanges, 6, Anyone, All, No, None, No)                                   \
  KIND(StartMonitoring, 7, Anyone, All, Changes, None, Job)                         \
  KIND(StopMonitoring, 8, Menu, All, Changes, None, Job)                            \
  KIND(SetPaused, 9, Menu, Some, Changes, None, Job)                                \
  KIND(Answer, 10, Window, Some, Changes, None, No)                                 \
  KIND(ClearActivity, 11, Window, All, Changes, None, No)                           \
  KIND(DeleteAutorun, 12, NotUnderWindow, All, Changes, None, No)                   \
  KIND(RefreshVirusTotalQuota, 13, Anyone, All, Changes, None, No)                  \
  KIND(LogWrite, 14, Anyone, All, No, WindowLog, No)                                \
  KIND(LogClear, 15, Window, All, Changes, None, No)                                \
  KIND(FilesClear, 16, Window, All, Changes, None, No)                              \
  KIND(SettingsChanged, 17, Window, All, Changes, None, Job)                        \
  KIND(FilesSettingsChanged, 18, Window, All, Changes, None, Job)                   \
  KIND(ReloadAll, 19, Window, All, Changes, None, Job)                              \
  KIND(RulesAdd, 20, Window, Some, Changes, None, No)                               \
  KIND(RulesRemove, 21, Window, Some, Changes, None, No)                            \
  KIND(RulesClear, 22, Window, All, Changes, None, No)                              \
  KIND(RulesSetParents, 23, Anyone, All, Changes, None, No)                         \
  KIND(BackupNow, 24, Window, All, Changes, None, Job)                              \
  KIND(Restore, 25, Window, All, Changes, None, Job)                                \
  KIND(TelegramTest, 26, Window, All, No, TelegramTests, Job)                       \
  KIND(TelegramStatus, 27, Anyone, All, No, None, No)                               \
  KIND(CheckForUpdate, 28, Anyone, All, No, None, Job)                              \
  KIND(InstallUpdate, 29, AdminOrMenu, All, Changes, None, Job)                          \
  KIND(ReloadWatchdog, 30, Admin, All, No, None, Posted)                            \
  KIND(AddUserFolders, 31, Anyone, All, No, None, No)                               \
  KIND(SetTraining, 32, Menu, Some, Changes, None, Job)                             \
  KIND(Unlock, 33, MenuOrWindow, Some, Changes, None, Job)                          \
  KIND(SetSecureSwitch, 34, Password, All, Changes, None, Job)                      \
  KIND(RulesSetFlag, 35, Window, All, Changes, None, No)                            \
  KIND(AutorunAction, 36, Window, All, Changes, None, No)                           \
  KIND(RescanAutoruns, 37, Window, All, No, Rescans, No)                            \
  KIND(RequestApproval, 38, Window, All, No, None, No)                              \
  KIND(Approve, 39, Admin, All, No, None, No)                                       \
  KIND(RulesAddMany, 40, Window, Some, Changes, None, No)                           \
  KIND(ApprovalDetails, 41, Admin, All, No, None, No)                               \
  KIND(BackupNote, 42, Window, All, Changes, BackupChanges, Job)                    \
  KIND(DeleteBackups, 43, Window, All, Changes, BackupChanges, Job)

namespace proto {

// Request kinds, u32 on the wire.
enum class Request : std::uint32_t {
#define CORVANTIS_REQUEST_ENUM(name, number, ...) name = number,
  CORVANTIS_REQUEST_KINDS(CORVANTIS_REQUEST_ENUM)
#undef CORVANTIS_REQUEST_ENUM
};

}  // namespace proto

struct RequestKind {
  proto::Request kind;
  const char* name;
  SenderRule sender;
  GuardReach guards;
  RecordRule record;
  UserLimit limit;
  LoopUse loop;
};

// Every kind of the protocol, in the order of its number.
inline constexpr std::array kRequestKinds = {
#define CORVANTIS_REQUEST_ENTRY(name, number, sender, reach, record, limit, loop) RequestKind{proto::Request::name, \
  #name, SenderRule::sender, GuardReach::reach, RecordRule::record, UserLimit::limit, LoopUse::loop},
    CORVANTIS_REQUEST_KINDS(CORVANTIS_REQUEST_ENTRY)
#undef CORVANTIS_REQUEST_ENTRY
};

// The entry of a kind number read off the wire; null for a number that is no kind.
constexpr const RequestKind* requestKind(std::uint32_t number) {
  for (const RequestKind& entry : kRequestKinds) {
    if (static_cast<std::uint32_t>(entry.kind) == number) return &entry;
  }
  return nullptr;
}

namespace request_kinds_detail {
constexpr bool numbersAscend() {
  for (std::size_t i = 1; i < kRequestKinds.size(); ++i) {
    if (static_cast<std::uint32_t>(kRequestKinds[i - 1].kind) >= static_cast<std::uint32_t>(kRequestKinds[i].kind)) {
      return false;
    }
  }
  return true;
}
}  // namespace request_kinds_detail
static_assert(request_kinds_detail::numbersAscend(), "each kind has one number, in ascending order");

// Which limits count administrators' requests too.
constexpr bool limitsAdministrators(UserLimit limit) { return limit == UserLimit::Rescans; }

}  // namespace corvantis
