// Between autorun rows and entries: the entry a row stands for, the card row of an entry the
// program just switched off, and the texts that name an entry. The row's own rules are the static
// members of AutorunRow.
#pragma once

#include <cstdint>
#include <string>

#include "autostart/autorun_row.h"
#include "autostart/entry.h"

namespace corvantis::autostart {

// The entry the row was built from; its flags are the row's low 16 bits.
Entry entryFromRow(const AutorunRow& row);
// A row showing the entry's texts, its low 16 flag bits and its Startup-folder bit; nothing else set.
AutorunRow rowOfEntry(const Entry& entry);
// A copy with `extraBits` and `disabled` set and `allowed` computed again for the switched-off entry.
AutorunRow asDisabledRow(const AutorunRow& row, std::uint32_t extraBits);
// The identity key of the row's entry.
std::wstring rowIdentityKey(const AutorunRow& row);
// "[<tab name>] <location>\<name>", control characters escaped and each part cut to kLogNameChars:
// the text of log lines.
std::wstring describeEntry(Kind kind, const std::wstring& location, const std::wstring& name);
// The user whose own entry the row is: the row's SID for a per-user entry the user can change
// themselves, empty for the machine's entries, scheduled tasks and policy entries.
std::wstring rowOwnerSid(const AutorunRow& row);
// The same of an entry.
std::wstring entryOwnerSid(const Entry& entry);
// Whose doing the lines about the row are (ScopedLogCause): the owner of a user's own entry, or the
// user account a scheduled task runs as, since a task run as the user is the user's own entry for
// the log as a Run value in the user's hive is. Empty: the machine's. Only the log takes the task's
// account for its owner: changing such a task still needs what a machine entry needs.
std::wstring rowLogSid(const AutorunRow& row);
// The same of an entry.
std::wstring entryLogSid(const Entry& entry);
// A client that is not an administrator is shown the row: the machine's rows and its own user's.
bool rowVisibleTo(const AutorunRow& row, const std::wstring& userSid, bool isAdmin);
// A host program that runs what it is given (rundll32.exe, powershell.exe, cmd.exe, msiexec.exe …),
// by file name, case ignored.
bool isHostProgramName(const std::wstring& fileName);

}  // namespace corvantis::autostart

namespace corvantis {
// The FILETIME as local "yyyy-mm-dd hh:mm"; empty for 0 or when the conversion fails.
std::wstring formatLocalTime(std::uint64_t fileTime);
}  // namespace corvantis
