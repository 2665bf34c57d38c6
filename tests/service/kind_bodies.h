// The largest well-formed request of every kind that a standard user's window could send the
// service, for the floods that weigh each kind: every text, list and list item at the bound the
// kind's entry gives it (kRequestKinds), with values a real window would send where the work
// depends on them: a settings text that is a whole settings file, rule and folder paths that are
// paths. A window sends the password it holds, and with the default switches it holds none: every
// password field travels empty but for the kinds whose sender always types one (an install asked
// for without an administrator, a watchdog switch), which carry the longest password allowed.
// Values are chosen so that monitoring goes on holding (a pause or training is asked off), and ids
// and names are ones the service does not know, as a flooding window's would be.
//
// The fields follow the dispatcher's reads (request_dispatch.cpp) in order; one function holds them
// all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rules_file.h"
#include "config/settings.h"
#include "config/settings_ini.h"
#include "core/version.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "service/request_kinds.h"
#include "service/wire.h"

namespace corvantis::test {

namespace kind_bodies {

// The field of the kind's entry of that name.
inline const RequestField& fieldOf(proto::Request kind, const wchar_t* name) {
  const RequestKind& entry = kRequestKinds[requestKindIndex(kind)];
  for (std::size_t i = 0; i < entry.fieldCount; ++i) {
    if (std::wcscmp(entry.fields[i].name, name) == 0) return entry.fields[i];
  }
  static const RequestField none;
  return none;
}

// The longest item a list's bounds let every one of its items have.
inline std::size_t itemChars(const RequestField& field, std::size_t textsPerItem = 1) {
  return std::min<std::size_t>(field.maxUnits, field.maxTotalUnits / (textsPerItem * field.maxItems));
}

// A path of `chars` characters, told apart by `serial`; a folder's when `leaf` is empty.
inline std::wstring longPath(std::size_t serial, std::size_t chars, const wchar_t* leaf = L"program.exe") {
  std::wstring path = L"C:\\Users\\someone\\AppData\\Local\\Flood " + std::to_wstring(serial) + L"\\";
  const std::wstring tail = *leaf == L'\0' ? std::wstring() : std::wstring(L"\\") + leaf;
  if (path.size() + tail.size() < chars) path += std::wstring(chars - path.size() - tail.size(), L'd');
  return path + tail;
}

inline std::vector<std::wstring> longPaths(std::size_t count, std::size_t chars, const wchar_t* leaf = L"program.exe") {
  std::vector<std::wstring> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) paths.push_back(longPath(i, chars, leaf));
  return paths;
}

// The settings file a window sends (the rendered settings, escaped), its list of programs never
// taken for signed parents grown until the text is as long as a settings text may be.
inline std::wstring largeSettingsText(std::size_t chars) {
  Settings settings;
  std::wstring text;
  for (std::size_t serial = 0;; serial += 64) {
    Settings grown = settings;
    for (std::size_t i = 0; i < 64; ++i) grown.signedSkip.push_back(longPath(serial + i, 300, L"parent.exe"));
    IniDocument document;
    for (const IniItem& item : Config::render(grown)) document.put(item);
    document.set(L"General", L"TextEscaped", L"1");
    std::wstring grownText = Config::decodeText(document.toBytes());
    if (grownText.size() > chars) return text;
    settings = std::move(grown);
    text = std::move(grownText);
  }
}

// The password field of the kind: empty unless its sender always types one.
inline std::wstring passwordOf(proto::Request kind) {
  const RequestKind* entry = requestKind(static_cast<std::uint32_t>(kind));
  const bool typed =
      entry != nullptr && (entry->sender == SenderRule::Password || entry->sender == SenderRule::AdminOrMenu);
  return typed ? std::wstring(fieldOf(kind, L"password").maxUnits, L'p') : std::wstring();
}

}  // namespace kind_bodies

// The largest request of `kind` (its kind number first); empty for Subscribe, which the pipe
// server takes, and for a kind no body is made for yet.
inline proto::Bytes largestRequest(proto::Request kind) {
  using namespace kind_bodies;
  using proto::Request;
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(kind));
  const std::wstring password = passwordOf(kind);
  const auto bound = [kind](const wchar_t* name) { return fieldOf(kind, name).maxUnits; };
  const auto rulePath = [&] { return longPath(0, bound(L"path")); };
  switch (kind) {
    case Request::Subscribe:
      return {};
    case Request::Hello:
      proto::writeHello(out, proto::Hello{programVersion(), proto::protocolVersion,
                                          longPaths(fieldOf(kind, L"user folders").maxItems,
                                                    itemChars(fieldOf(kind, L"user folders")), L"")});
      return out;
    case Request::Status:
    case Request::StartMonitoring:
    case Request::TelegramStatus:
    case Request::ReloadWatchdog:
      return out;
    case Request::Snapshot:
      // With a row change number: the rows come as changes.
      for (int i = 0; i < 3; ++i) proto::writeU64(out, 0);
      return out;
    case Request::LogLines:
      proto::writeU64(out, 0);
      return out;
    case Request::FileChanges:
      proto::writeU64(out, 0);
      proto::writeBool(out, true);
      return out;
    case Request::StopMonitoring:
    case Request::ReloadAll:
    case Request::ClearActivity:
    case Request::LogClear:
    case Request::FilesClear:
    case Request::BackupNow:
    case Request::TelegramTest:
    case Request::InstallUpdate:
    case Request::RescanAutoruns:
      proto::writeText(out, password);
      return out;
    case Request::SetPaused:
    case Request::SetTraining:
      proto::writeBool(out, false);
      proto::writeText(out, password);
      return out;
    case Request::Answer:
      proto::writeU8(out, 1);
      proto::writeU64(out, 0x7FFFFFFF);
      proto::writeBool(out, true);
      proto::writeBool(out, true);
      proto::writeText(out, password);
      return out;
    case Request::DeleteAutorun:
      proto::writeU64(out, 0x7FFFFFFF);
      return out;
    case Request::RefreshVirusTotalQuota:
      proto::writeBool(out, true);
      return out;
    case Request::LogWrite:
      proto::writeU8(out, 0);
      proto::writeText(out, std::wstring(bound(L"log line"), L'w'));
      return out;
    case Request::SettingsChanged:
    case Request::FilesSettingsChanged:
      proto::writeText(out, largeSettingsText(bound(L"settings text")));
      proto::writeText(out, password);
      return out;
    case Request::RulesAdd:
      proto::writeU8(out, static_cast<std::uint8_t>(ListKind::Trust));
      proto::writeText(out, rulePath());
      proto::writeText(out, std::wstring(bound(L"note"), L'n'));
      proto::writeBool(out, true);
      proto::writeText(out, std::wstring(64, L'a'));
      proto::writeText(out, std::wstring(32, L'b'));
      proto::writeU64(out, 1 << 20);
      proto::writeText(out, password);
      return out;
    case Request::RulesRemove:
      proto::writeText(out, rulePath());
      proto::writeBool(out, false);
      proto::writeU8(out, static_cast<std::uint8_t>(ListKind::Trust));
      proto::writeText(out, password);
      return out;
    case Request::RulesClear:
      proto::writeU8(out, static_cast<std::uint8_t>(ListKind::Ignore));
      proto::writeText(out, password);
      return out;
    case Request::RulesSetParents:
      // Pairs of a rule's path and its parent's, read to the end of the message.
      for (std::size_t i = 0; i < fieldOf(kind, L"parent notes").maxItems; ++i) {
        proto::writeText(out, longPath(i, itemChars(fieldOf(kind, L"parent notes"), 2)));
        proto::writeText(out, longPath(i, itemChars(fieldOf(kind, L"parent notes"), 2), L"parent.exe"));
      }
      return out;
    case Request::Restore:
      proto::writeText(out, longPath(0, bound(L"backup"), L"backup.json"));
      proto::writeText(out, password);
      return out;
    case Request::CheckForUpdate:
      proto::writeBool(out, true);
      proto::writeBool(out, true);
      return out;
    case Request::AddUserFolders:
      proto::writeTextList(out, longPaths(fieldOf(kind, L"user folders").maxItems,
                                          itemChars(fieldOf(kind, L"user folders")), L""));
      return out;
    case Request::Unlock:
      // Letting the window quit is the one that works on the loop.
      proto::writeU8(out, static_cast<std::uint8_t>(proto::Unlock::QuitWindow));
      proto::writeText(out, password);
      return out;
    case Request::SetSecureSwitch:
      proto::writeU8(out, 1);
      proto::writeBool(out, true);
      proto::writeText(out, password);
      return out;
    case Request::RulesSetFlag:
      proto::writeText(out, rulePath());
      proto::writeBool(out, true);
      proto::writeText(out, password);
      return out;
    case Request::AutorunAction:
      proto::writeU64(out, 0x7FFFFFFF);
      proto::writeU8(out, 0);
      proto::writeText(out, password);
      proto::writeText(out, std::wstring(bound(L"approval token"), L't'));
      return out;
    case Request::RequestApproval:
      proto::writeU8(out, 0);
      proto::writeU32(out, fieldOf(kind, L"rows").maxItems);
      for (std::uint32_t i = 0; i < fieldOf(kind, L"rows").maxItems; ++i) proto::writeU64(out, 0x70000000u + i);
      proto::writeText(out, password);
      return out;
    case Request::Approve:
    case Request::ApprovalDetails:
      proto::writeText(out, std::wstring(bound(L"approval token"), L't'));
      return out;
    case Request::RulesAddMany:
      proto::writeU8(out, static_cast<std::uint8_t>(ListKind::Trust));
      proto::writeBool(out, true);
      proto::writeTextList(out, longPaths(fieldOf(kind, L"paths").maxItems, itemChars(fieldOf(kind, L"paths"))));
      proto::writeText(out, password);
      return out;
    case Request::BackupNote:
      proto::writeText(out, longPath(0, bound(L"backup"), L"backup.json"));
      proto::writeText(out, std::wstring(bound(L"note"), L'n'));
      proto::writeText(out, password);
      return out;
    case Request::DeleteBackups:
      proto::writeTextList(out, longPaths(fieldOf(kind, L"backups").maxItems, itemChars(fieldOf(kind, L"backups")),
                                          L"backup.json"));
      proto::writeText(out, password);
      return out;
  }
  return {};
}

}  // namespace corvantis::test
