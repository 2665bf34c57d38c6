// The messages of the event stream: a u32 event kind and its payload, no status byte, no reply.
// The service builds each event once and sends the same bytes to every window; the window decodes
// without testing the reader's failed flag, so a cut event yields defaults and is applied as such.
#pragma once

#include <cstdint>
#include <string>

#include "service/proto_records.h"
#include "service/wire.h"

namespace corvantis::proto {

enum class Event : std::uint32_t {
  Changed = 1,          // the engine's rows, status or running state changed
  HeldAlert = 2,        // a process row: the held program
  RulesChanged = 3,     // rules.tsv changed
  SettingsChanged = 4,  // settings.ini changed
  BackupsChanged = 5,
  TelegramChanged = 6,
  UpdateState = 7,      // the host's update state when sent
  UpdateOffer = 8,      // the result of an update check
  UpdateHandover = 9,   // bool restartWindow, text message
  Protection = 10,      // four bools
  ServiceStopping = 11,
  AutorunAlert = 12,    // an autostart row
};

// The watchdog's four flags, in the order the protection event carries them.
struct Protection {
  bool watchdogOn = false;
  bool passwordSet = false;
  bool menuPassword = false;
  bool windowPassword = false;
};

// The event for a host event kind (engine changed 0 ... autostart row 9); 0 for an unknown kind.
std::uint32_t eventForHostEvent(std::int32_t hostEventKind);

// Building. Kind-only events (1, 3, 4, 5, 6, 11) are `message(kind)`.
Bytes eventMessage(Event kind);
Bytes heldAlertEvent(const ProcessRow& row);
Bytes updateStateEvent(const UpdateState& state);
Bytes updateOfferEvent(const UpdateOffer& offer);
Bytes updateHandoverEvent(bool restartWindow, const std::wstring& message);
Bytes protectionEvent(const Protection& protection);
Bytes autorunAlertEvent(const AutorunRow& row);

// One decoded event; only the part of its kind is filled.
struct EventMessage {
  std::uint32_t kind = 0;
  bool known = false;  // a kind of this program's; an unknown kind is ignored by the window
  ProcessRow row;      // HeldAlert
  AutorunRow autorun;  // AutorunAlert
  UpdateState update;  // UpdateState
  UpdateOffer offer;   // UpdateOffer
  bool restartWindow = false;  // UpdateHandover
  std::wstring message;        // UpdateHandover
  Protection protection;       // Protection
};

// Decodes an event message. False only when the message cannot hold a kind (under 4 bytes); a
// payload cut short leaves the rest of its record at the defaults.
bool readEvent(const Bytes& message, EventMessage& event);

}  // namespace corvantis::proto
