// A scheduled task in words: when it starts, as whom it runs, and single fields of its XML
// definition (the principal's user, group and logon type).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "autostart/tasks/task_scheduler.h"

namespace corvantis::autostart {

struct TaskPrincipal {
  std::wstring displayName;  // "SYSTEM", "LOCAL SERVICE", "NETWORK SERVICE", an account name, or as written
  std::wstring sid;          // an ordinary user account's SID, else empty
  bool builtIn = false;      // one of the three built-in service accounts
};

// Lower-cased, trimmed account text -> what it stands for. One per scan or restore.
using PrincipalCache = std::map<std::wstring, TaskPrincipal>;

// All triggers joined with "; ", or "On demand only".
std::wstring triggersText(const std::vector<TaskTrigger>& triggers, PrincipalCache& cache);
// "08:30", or with the date "2024-05-01 08:30"; empty for a boundary without a time.
std::wstring triggerStartText(const std::wstring& startBoundary, bool withDate);
// "PT1H30M" gives "1 hour 30 minutes"; fractions are kept ("PT0.5S" gives "0.5 seconds").
std::wstring durationText(const std::wstring& duration);
TaskPrincipal resolveTaskPrincipal(const std::wstring& account, PrincipalCache& cache);

// The text from the first "<Principals" to the next "</Principals>".
std::wstring principalsSection(const std::wstring& xml);
// The trimmed, unescaped content of the first element of that name; empty when there is none.
std::wstring xmlElementText(const std::wstring& xml, const std::wstring& name);
std::wstring xmlUnescape(const std::wstring& text);
// The principal logs on with a stored password.
bool hasStoredPassword(const std::wstring& xml);

}  // namespace corvantis::autostart
