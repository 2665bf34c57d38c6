// What the host reports to its owner. The service turns each event into an event message for every
// connected window; a standalone window updates its views. Events are built on the host thread and
// handed to the owner's sink by reference: the receiver copies what it keeps.
#pragma once

#include <cstdint>
#include <string>

#include "autostart/autorun_row.h"
#include "engine/process_row.h"
#include "net/update_check.h"

namespace corvantis {

// Sent over the pipe as numbers: never renumber.
enum class HostEventKind : std::int32_t {
  engineChanged = 0,    // rows or engine state changed; monitoring started, stopped or paused
  alert = 1,            // a program is held: `alert`
  rulesChanged = 2,
  settingsChanged = 3,
  backupsChanged = 4,
  telegramChanged = 5,
  updateState = 6,      // the receiver reads Host::updateState at once
  updateOffer = 7,      // result of an update check: `check`, `manual`, `offer`
  updateHandover = 8,   // result of an install attempt: `handedOver`, `text`
  autorunRow = 9,       // a new or changed autostart entry: `autorun`
};

// Every field is present in every event; those a kind does not use keep their defaults.
struct HostEvent {
  HostEventKind kind = HostEventKind::engineChanged;
  Alert alert;
  AutorunRow autorun;
  update::CheckResult check;
  bool manual = false;      // the check was asked for by the user
  bool offer = false;       // the owner may offer the found release
  bool handedOver = false;  // the installer was started and has taken over
  std::wstring text;        // the install result's text
};

}  // namespace corvantis
