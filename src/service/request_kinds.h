// Every kind of request a window may send the service, with what the service holds to for each in
// one entry: who may send it, whether it changes what the service holds (the dispatcher then
// records it in the service's own file), which per-user limit a standard user's requests of it
// count against, where its work runs, what it costs its user's request budget, and every field of
// its payload with the bound of each. The one list below makes the wire's enum, the table and the
// dispatcher's handler table, so a kind cannot be added without saying all of it, and a field
// cannot be declared without its bound.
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

// The per-user limits: each with the member of the request context that counts it (and its type,
// request_limiter.h, request_checks.h, approvals.h), when it is counted, and the reply a refused
// request gets. The one list makes the enum, the texts and the counters, so a limit cannot be added
// without any of them. `Measured` limits are counted by what a request turns out to carry (the rows
// of a list), through the dispatcher, once the handler knows it; the others by the dispatcher before
// the work, with the weight the handler gives (a log line's length; one otherwise). What only the
// work can find beyond a limit (a window's line past its user's hour of text in the log) is refused
// through the dispatcher too, as the limit refuses.
#define CORVANTIS_USER_LIMITS(LIMIT)                                                                  \
  LIMIT(None, noLimit, NoLimit, false, L"")                                                           \
  LIMIT(WindowLog, windowLog, WindowLogLimiter, false,                                                \
        L"Too many log lines from this window: the line was not written.")                            \
  LIMIT(WholeLists, wholeLists, WholeListLimiter, true, L"")                                          \
  LIMIT(Rescans, rescans, RescanLimiter, false, L"You asked for too many rescans: try again in a few seconds.") \
  LIMIT(BackupChanges, backupChanges, BackupChangeLimiter, false,                                     \
        L"You changed the backups too often: try again in a few seconds.")                            \
  LIMIT(TelegramTests, telegramTests, TelegramTestLimiter, false,                                     \
        L"You sent too many Telegram test messages: try again in half a minute.")                     \
  LIMIT(WaitingApprovals, waitingApprovals, WaitingApprovalLimiter, false,                            \
        L"Too many approval requests are waiting: try again once one is answered or in two minutes.")

enum class UserLimit : std::uint8_t {
#define CORVANTIS_LIMIT_ENUM(name, member, type, measured, text) name,
  CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_ENUM)
#undef CORVANTIS_LIMIT_ENUM
};

// What a request beyond the limit is answered (empty: a list withheld is no refusal, the window
// asks again with the numbers it has).
constexpr const wchar_t* limitText(UserLimit limit) {
  constexpr const wchar_t* texts[] = {
#define CORVANTIS_LIMIT_TEXT(name, member, type, measured, text) text,
      CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_TEXT)
#undef CORVANTIS_LIMIT_TEXT
  };
  return texts[static_cast<std::size_t>(limit)];
}

// Whether the limit is counted by what a request carries, once its handler knows it.
constexpr bool limitMeasured(UserLimit limit) {
  constexpr bool measured[] = {
#define CORVANTIS_LIMIT_MEASURED(name, member, type, measured, text) measured,
      CORVANTIS_USER_LIMITS(CORVANTIS_LIMIT_MEASURED)
#undef CORVANTIS_LIMIT_MEASURED
  };
  return measured[static_cast<std::size_t>(limit)];
}

// Which limits count administrators' requests too: each rescan reads everything, and a window's
// lines go to the service's log whoever's window it is.
constexpr bool limitsAdministrators(UserLimit limit) {
  return limit == UserLimit::Rescans || limit == UserLimit::WindowLog;
}

// Where the request's work runs: on the caller's thread, as one job on the service's loop that the
// request waits for, or posted to the loop without waiting (one at a time).
enum class LoopUse : std::uint8_t { No, Job, Posted };

// ---- Fields ----

// How a field is laid out on the wire.
enum class FieldType : std::uint8_t {
  U8,
  Bool,
  U32,
  U64,
  // A u32: the protocol the window speaks. A request of another protocol is laid out as that one's,
  // so nothing after it is read against this table: its handler answers it, as it answers one that
  // ends before the field (a window older than it).
  Protocol,
  Text,       // u32 unit count, then UTF-16LE units
  TextList,   // u32 count, then that many texts
  Ids,        // u32 count, then that many u64s
  TextPairs,  // texts two by two up to the end of the message
};

// One field of a payload, in wire order, with its bounds. A trailing field may be `optional`:
// absent when the message ends before it.
struct RequestField {
  FieldType type = FieldType::U8;
  const wchar_t* name = L"";       // as a refusal names it
  std::uint32_t maxUnits = 0;      // a text's longest length; a list's texts each
  std::uint32_t maxItems = 0;      // the most items of a list
  std::uint32_t maxTotalUnits = 0; // a list's texts together
  bool optional = false;
  std::uint8_t maxValue = 0;       // a u8's largest value: it names one of so many choices
};

// The bounds: what a real window sends, with room to spare.
namespace request_bounds {
inline constexpr std::uint32_t kPasswordChars = 256;      // the password fields take 128
inline constexpr std::uint32_t kPathChars = 32767;        // the longest path Windows has
inline constexpr std::uint32_t kNameChars = 260;          // a backup's or a window version's name
inline constexpr std::uint32_t kRuleNoteChars = 4096;
inline constexpr std::uint32_t kTokenChars = 128;         // an approval token
inline constexpr std::uint32_t kSettingsChars = 262144;   // a settings file is a few KB
inline constexpr std::uint32_t kLogWriteChars = 16384;    // a window's line is cut at 4,000 anyway
inline constexpr std::uint32_t kBackupNoteChars = 1024;   // the note editor takes 200
inline constexpr std::uint32_t kUserFolders = 64;         // a window sends its ten known folders
inline constexpr std::uint32_t kUserFolderChars = 65536;  // together
inline constexpr std::uint32_t kRulePaths = 200;          // one choice of the running programs
inline constexpr std::uint32_t kRulePathChars = 262144;   // together
inline constexpr std::uint32_t kParentNotes = 4096;       // one pair for each rule shown
inline constexpr std::uint32_t kParentNoteChars = 1048576;  // together
inline constexpr std::uint32_t kBackupNames = 4096;       // a choice of the backups listed
inline constexpr std::uint32_t kBackupNameChars = 262144;   // together
inline constexpr std::uint32_t kApprovalRows = 4096;
// The last value of each u8 a request carries.
inline constexpr std::uint8_t kLastAnswer = 15;           // the answers to a held program
inline constexpr std::uint8_t kLastLogLevel = 3;          // Level::Action
inline constexpr std::uint8_t kLastList = 4;              // ListKind::IgnoreTree
inline constexpr std::uint8_t kLastUnlock = 3;            // proto::Unlock::WatchdogOff
inline constexpr std::uint8_t kLastSecureSwitch = 1;      // 0 the menu's, 1 the window's
inline constexpr std::uint8_t kLastAutostartAction = 9;   // Approvals::kActionCount - 1
}  // namespace request_bounds

namespace request_fields {
constexpr RequestField u8(const wchar_t* name, std::uint8_t maxValue) {
  return {FieldType::U8, name, 0, 0, 0, false, maxValue};
}
constexpr RequestField flag(const wchar_t* name) { return {FieldType::Bool, name}; }
constexpr RequestField u32(const wchar_t* name) { return {FieldType::U32, name}; }
constexpr RequestField u64(const wchar_t* name) { return {FieldType::U64, name}; }
constexpr RequestField protocol(const wchar_t* name) { return {FieldType::Protocol, name}; }
constexpr RequestField optionalU64(const wchar_t* name) { return {FieldType::U64, name, 0, 0, 0, true}; }
constexpr RequestField text(const wchar_t* name, std::uint32_t maxUnits) { return {FieldType::Text, name, maxUnits}; }
constexpr RequestField password() { return text(L"password", request_bounds::kPasswordChars); }
constexpr RequestField optionalPassword() {
  return {FieldType::Text, L"password", request_bounds::kPasswordChars, 0, 0, true};
}
constexpr RequestField textList(const wchar_t* name, std::uint32_t maxItems, std::uint32_t maxUnits,
                                std::uint32_t maxTotalUnits) {
  return {FieldType::TextList, name, maxUnits, maxItems, maxTotalUnits};
}
constexpr RequestField ids(const wchar_t* name, std::uint32_t maxItems) { return {FieldType::Ids, name, 0, maxItems}; }
constexpr RequestField textPairs(const wchar_t* name, std::uint32_t maxItems, std::uint32_t maxUnits,
                                 std::uint32_t maxTotalUnits) {
  return {FieldType::TextPairs, name, maxUnits, maxItems, maxTotalUnits};
}
}  // namespace request_fields

// name, number on the wire (u32), sender, guards, record, limit, loop, cost, bytes a unit, (fields).
// The cost is what one request spends of its user's request budget (RequestBudget), and one more
// unit for every so many bytes it carries: a kind whose requests cost the service more, or whose
// bytes are read closely (a settings text is parsed, written and read again), costs more.
// Replies: ApprovalDetails u8 action, u32 pid, text program, text list of entries, u32 how many of
// them, from the first, lie outside the asking user's own places; BackupNote u8 written, text
// message; DeleteBackups text list of the names deleted, text list of the reasons the others were
// not.
#define CORVANTIS_REQUEST_KINDS(KIND)                                                                                \
  KIND(Hello, 1, Anyone, All, No, None, Job, 4, 8192,                                                                \
       (text(L"window version", kNameChars), protocol(L"protocol"),                                                  \
        textList(L"user folders", kUserFolders, kPathChars, kUserFolderChars)))                                      \
  KIND(Subscribe, 2, PipeServer, All, No, None, No, 1, 16384, ())                                                    \
  KIND(Status, 3, Anyone, All, No, None, No, 1, 16384, ())                                                           \
  KIND(Snapshot, 4, Anyone, All, No, WholeLists, No, 1, 16384,                                                       \
       (u64(L"process revision"), u64(L"autostart revision"), optionalU64(L"row change number")))                    \
  KIND(LogLines, 5, Anyone, All, No, None, No, 1, 16384, (u64(L"first line")))                                       \
  KIND(FileChanges, 6, Anyone, All, No, None, No, 1, 16384, (u64(L"first change"), flag(L"changes wanted")))         \
  KIND(StartMonitoring, 7, Anyone, All, Changes, None, Job, 8, 16384, ())                                            \
  KIND(StopMonitoring, 8, Menu, All, Changes, None, Job, 8, 16384, (password()))                                     \
  KIND(SetPaused, 9, Menu, Some, Changes, None, Job, 8, 16384, (flag(L"paused"), password()))                        \
  KIND(Answer, 10, Window, Some, Changes, None, No, 2, 16384,                                                        \
       (u8(L"answer", kLastAnswer), u64(L"row"), flag(L"remembered"), flag(L"with its children"), password()))       \
  KIND(ClearActivity, 11, Window, All, Changes, None, No, 8, 16384, (optionalPassword()))                            \
  KIND(DeleteAutorun, 12, NotUnderWindow, All, Changes, None, No, 8, 16384, (u64(L"row")))                           \
  KIND(RefreshVirusTotalQuota, 13, Anyone, All, Changes, None, No, 4, 16384, (flag(L"reset")))                       \
  KIND(LogWrite, 14, Anyone, All, No, WindowLog, No, 1, 16384,                                                       \
       (u8(L"level", kLastLogLevel), text(L"log line", kLogWriteChars)))                                             \
  KIND(LogClear, 15, Window, All, Changes, None, No, 8, 16384, (optionalPassword()))                                 \
  KIND(FilesClear, 16, Window, All, Changes, None, No, 8, 16384, (optionalPassword()))                               \
  KIND(SettingsChanged, 17, Window, All, Changes, None, Job, 16, 1024,                                               \
       (text(L"settings text", kSettingsChars), password()))                                                         \
  KIND(FilesSettingsChanged, 18, Window, All, Changes, None, Job, 16, 1024,                                          \
       (text(L"settings text", kSettingsChars), password()))                                                         \
  KIND(ReloadAll, 19, Window, All, Changes, None, Job, 16, 16384, (password()))                                      \
  KIND(RulesAdd, 20, Window, Some, Changes, None, No, 8, 16384,                                                      \
       (u8(L"list", kLastList), text(L"path", kPathChars), text(L"note", kRuleNoteChars), flag(L"hashes given"),     \
        text(L"SHA-256", 64), text(L"MD5", 32), u64(L"size"), password()))                                           \
  KIND(RulesRemove, 21, Window, Some, Changes, None, No, 8, 16384,                                                   \
       (text(L"path", kPathChars), flag(L"one list"), u8(L"list", kLastList), password()))                           \
  KIND(RulesClear, 22, Window, All, Changes, None, No, 8, 16384, (u8(L"list", kLastList), password()))               \
  KIND(RulesSetParents, 23, Anyone, All, Changes, None, No, 8, 8192,                                                 \
       (textPairs(L"parent notes", kParentNotes, kPathChars, kParentNoteChars)))                                     \
  KIND(BackupNow, 24, Window, All, Changes, None, No, 16, 16384, (optionalPassword()))                               \
  KIND(Restore, 25, Window, All, Changes, BackupChanges, Job, 16, 16384, (text(L"backup", kNameChars), password()))  \
  KIND(TelegramTest, 26, Window, All, No, TelegramTests, Job, 4, 16384, (optionalPassword()))                        \
  KIND(TelegramStatus, 27, Anyone, All, No, None, No, 1, 16384, ())                                                  \
  KIND(CheckForUpdate, 28, Anyone, All, No, None, Job, 16, 16384, (flag(L"asked by the user"), flag(L"announce")))   \
  KIND(InstallUpdate, 29, AdminOrMenu, All, Changes, None, Job, 16, 16384, (optionalPassword()))                     \
  KIND(ReloadWatchdog, 30, Admin, All, No, None, Posted, 1, 16384, ())                                               \
  KIND(AddUserFolders, 31, Anyone, All, No, None, No, 4, 8192,                                                       \
       (textList(L"user folders", kUserFolders, kPathChars, kUserFolderChars)))                                      \
  KIND(SetTraining, 32, Menu, Some, Changes, None, Job, 8, 16384, (flag(L"on"), password()))                         \
  KIND(Unlock, 33, MenuOrWindow, Some, Changes, None, Job, 4, 16384, (u8(L"unlock", kLastUnlock), password()))       \
  KIND(SetSecureSwitch, 34, Password, All, Changes, None, Job, 8, 16384,                                             \
       (u8(L"switch", kLastSecureSwitch), flag(L"on"), password()))                                                  \
  KIND(RulesSetFlag, 35, Window, All, Changes, None, No, 8, 16384,                                                   \
       (text(L"path", kPathChars), flag(L"on"), password()))                                                         \
  KIND(AutorunAction, 36, Window, All, Changes, None, No, 8, 16384,                                                  \
       (u64(L"row"), u8(L"action", kLastAutostartAction), password(), text(L"approval token", kTokenChars)))         \
  KIND(RescanAutoruns, 37, Window, All, No, Rescans, No, 4, 16384, (optionalPassword()))                             \
  KIND(RequestApproval, 38, Window, All, Changes, WaitingApprovals, No, 4, 16384,                                    \
       (u8(L"action", kLastAutostartAction), ids(L"rows", kApprovalRows), optionalPassword()))                       \
  KIND(Approve, 39, Admin, All, Changes, None, No, 1, 16384, (text(L"approval token", kTokenChars)))                 \
  KIND(RulesAddMany, 40, Window, Some, Changes, None, No, 16, 8192,                                                  \
       (u8(L"list", kLastList), flag(L"with children"), textList(L"paths", kRulePaths, kPathChars, kRulePathChars),  \
        password()))                                                                                                 \
  KIND(ApprovalDetails, 41, Admin, All, No, None, No, 1, 16384, (text(L"approval token", kTokenChars)))              \
  KIND(BackupNote, 42, Window, All, Changes, BackupChanges, No, 4, 16384,                                            \
       (text(L"backup", kNameChars), text(L"note", kBackupNoteChars), password()))                                   \
  KIND(DeleteBackups, 43, Window, All, Changes, BackupChanges, No, 4, 16384,                                         \
       (textList(L"backups", kBackupNames, kNameChars, kBackupNameChars), password()))

namespace proto {

// Request kinds, u32 on the wire.
enum class Request : std::uint32_t {
#define CORVANTIS_REQUEST_ENUM(name, number, ...) name = number,
  CORVANTIS_REQUEST_KINDS(CORVANTIS_REQUEST_ENUM)
#undef CORVANTIS_REQUEST_ENUM
};

}  // namespace proto

// The fields of each kind, as arrays of their own (a kind without fields has none).
namespace request_kinds_detail {
#define CORVANTIS_UNPAREN(...) __VA_ARGS__
#define CORVANTIS_REQUEST_FIELDS(name, number, sender, reach, record, limit, loop, cost, bytesPerUnit, fields) \
  inline constexpr RequestField name##Fields[] = {RequestField{}, CORVANTIS_UNPAREN fields};
using namespace request_fields;
using namespace request_bounds;
CORVANTIS_REQUEST_KINDS(CORVANTIS_REQUEST_FIELDS)
#undef CORVANTIS_REQUEST_FIELDS
}  // namespace request_kinds_detail

struct RequestKind {
  proto::Request kind;
  const char* name;
  SenderRule sender;
  GuardReach guards;
  RecordRule record;
  UserLimit limit;
  LoopUse loop;
  std::uint32_t cost;
  std::uint32_t bytesPerUnit;
  const RequestField* fields;  // in wire order
  std::size_t fieldCount;
};

// Every kind of the protocol, in the order of its number. (Each fields array starts with a blank
// entry, so that a kind without fields still has one; it is skipped here.)
inline constexpr std::array kRequestKinds = {
#define CORVANTIS_REQUEST_ENTRY(name, number, sender, reach, record, limit, loop, cost, bytesPerUnit, fields) \
  RequestKind{proto::Request::name, #name, SenderRule::sender, GuardReach::reach, RecordRule::record,           \
              UserLimit::limit, LoopUse::loop, cost, bytesPerUnit, request_kinds_detail::name##Fields + 1,     \
              std::size(request_kinds_detail::name##Fields) - 1},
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

// The kind's place in kRequestKinds.
constexpr std::size_t requestKindIndex(proto::Request kind) {
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    if (kRequestKinds[i].kind == kind) return i;
  }
  return kRequestKinds.size();
}

// What keeps an entry from being applied as it stands, or null when nothing does: a kind that costs
// nothing would let a user's requests of it through the budget without end, a unit worth no bytes
// divides the cost of every request by zero, and a field without its bounds is read unchecked.
constexpr const char* requestKindFault(const RequestKind& entry) {
  if (entry.cost == 0) return "the kind costs nothing of the request budget";
  if (entry.bytesPerUnit == 0) return "a unit of the kind's cost is worth no bytes";
  bool optionalSeen = false;
  for (std::size_t i = 0; i < entry.fieldCount; ++i) {
    const RequestField& field = entry.fields[i];
    if (optionalSeen && !field.optional) return "an optional field is followed by one that is not";
    optionalSeen = optionalSeen || field.optional;
    switch (field.type) {
      case FieldType::U8:
        if (field.maxValue == 0) return "a u8 has no largest value";
        break;
      case FieldType::Text:
        if (field.maxUnits == 0) return "a text has no longest length";
        break;
      case FieldType::TextList:
      case FieldType::TextPairs:
        if (field.maxUnits == 0 || field.maxItems == 0 || field.maxTotalUnits == 0) {
          return "a list has no most items, longest item or longest total";
        }
        break;
      case FieldType::Ids:
        if (field.maxItems == 0) return "a list of ids has no most items";
        break;
      case FieldType::Bool:
      case FieldType::U32:
      case FieldType::U64:
      case FieldType::Protocol:
        break;
    }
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
// The place of the first entry with a fault; the table's size when none has one.
constexpr std::size_t firstFaultyKind() {
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    if (requestKindFault(kRequestKinds[i]) != nullptr) return i;
  }
  return kRequestKinds.size();
}
}  // namespace request_kinds_detail
static_assert(request_kinds_detail::numbersAscend(), "each kind has one number, in ascending order");
// A failure names the place of the entry: requestKindFault says what is wrong with it.
static_assert(request_kinds_detail::firstFaultyKind() == kRequestKinds.size(),
              "every kind costs something, its unit is worth some bytes, and every field has its bounds");

// The wire number of the kind the pipe server takes itself (an event stream).
inline constexpr std::uint32_t kSubscribeKind = static_cast<std::uint32_t>(proto::Request::Subscribe);

}  // namespace corvantis
