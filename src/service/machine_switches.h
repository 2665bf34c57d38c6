// The machine-wide switches: the watchdog, its stored password record and password switches, and
// the data-folder refusal. They live in the registry (64-bit view) so that they survive restarts
// and are shared by the service, the elevated commands and the windows. Nothing is cached: every
// accessor opens its key, reads or writes one value and closes it, so one process sees another's
// change at its next read. Readers never fail (a missing or mistyped value takes its default);
// writers return false and show nothing.
#pragma once

#include <windows.h>

#include <string>

#include "core/handle.h"

namespace corvantis::service {

// Where the switches live: HKLM, "SOFTWARE\Corvantis" and its protected subkey "Secure".
struct SwitchKeys {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::wstring switchKey = L"SOFTWARE\\Corvantis";
  std::wstring secureKey = L"SOFTWARE\\Corvantis\\Secure";
};
SwitchKeys switchKeys();

// `Watchdog`: on when missing, unreadable or non-zero.
bool watchdogOn();
// `Watchdog` can be read as a DWORD.
bool watchdogValueExists();
bool setWatchdog(bool on);
// True when the value is gone afterwards.
bool clearWatchdogValue();
// On writes `WatchdogResume` = 1; off deletes it and is always true.
bool setWatchdogResume(bool on);
// A non-zero `WatchdogResume` under root\subkey turns into `Watchdog` = 1 (and is deleted only
// when that write worked). True exactly when `Watchdog` was written.
bool resumeWatchdog(HKEY root, const std::wstring& subkey);

// `DataFolderRefused` is non-zero, or the service stopped with the refusal's exit code (the service
// uses that code only when it could not write the value).
bool dataFolderRefused();
bool setDataFolderRefused(bool refused, HKEY root, const std::wstring& subkey);
// Creates or opens root\subkey (64-bit view) and writes one REG_DWORD.
bool writeDword(const std::wstring& name, DWORD value, HKEY root, const std::wstring& subkey);

// Creates or opens the secure key with its protected access list (SYSTEM and Administrators only),
// re-applying that list to a key made earlier by anybody else. Empty for anybody but them.
RegKey openSecureKey();
// The stored password record; empty when missing, longer than 255 characters or not REG_SZ.
std::wstring readWatchdogPassword();
bool watchdogPasswordSet();
// An empty text deletes the whole secure key, and with it the password switches.
bool setWatchdogPassword(const std::wstring& record);

struct ProtectFlags {
  bool passwordSet = false;
  bool menu = false;    // `ProtectMenu`
  bool window = false;  // `ProtectWindow`
};
// The two switches count only while a password is stored.
ProtectFlags readProtectFlags();
// which 1 writes `ProtectWindow`, any other value `ProtectMenu`.
bool setProtectFlag(int which, bool on);
bool trainingAccepted(bool defaultValue);
bool setTrainingAccepted(bool on);

namespace test_seams {
// Tests only: moves the switches to scratch keys; returns the previous place.
SwitchKeys setSwitchKeys(SwitchKeys keys);
}  // namespace test_seams

}  // namespace corvantis::service
