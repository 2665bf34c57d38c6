/*
 * Turns trigger records into readable text, account names or SIDs into principals, and single
 * fields of a task's XML into plain strings. triggersText words each trigger in turn and adds its
 * repetition and off state; a logon trigger goes through resolveTaskPrincipal for the name of its
 * user. Principals are kept in a cache that the caller owns and passes in, so repeated accounts
 * cost one lookup. The XML helpers search the text directly and build no document tree. Input that
 * cannot be understood gives an empty or general text, not an error.
 */
#include "autostart/tasks/task_texts.h"

#include <sddl.h>

#include <cwctype>

#include "autostart/registry.h"
#include "autostart/userenv/user_env.h"
#include "autostart/win_compat.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

std::wstring sessionChangeText(long change) {
  switch (change) {
    case compat::consoleConnect:
      return L"On local connection";
    case compat::consoleDisconnect:
      return L"On local disconnection";
    case compat::remoteConnect:
      return L"On remote connection";
    case compat::remoteDisconnect:
      return L"On remote disconnection";
    case compat::sessionLock:
      return L"On workstation lock";
    case compat::sessionUnlock:
      return L"On workstation unlock";
    default:
      return L"On session change";
  }
}

// triggerStartText may return an empty string, which would leave "Daily " with a space at the end;
// trim turns that into "Daily".
std::wstring triggerText(const TaskTrigger& trigger, PrincipalCache& cache) {
  switch (trigger.type) {
    case TASK_TRIGGER_EVENT:
      return L"On event";
    case TASK_TRIGGER_TIME:
      return trim(L"One time " + triggerStartText(trigger.startBoundary, true));
    case TASK_TRIGGER_DAILY:
      return trim(L"Daily " + triggerStartText(trigger.startBoundary, false));
    case TASK_TRIGGER_WEEKLY:
      return trim(L"Weekly " + triggerStartText(trigger.startBoundary, false));
    case TASK_TRIGGER_MONTHLY:
    case TASK_TRIGGER_MONTHLYDOW:
      return trim(L"Monthly " + triggerStartText(trigger.startBoundary, false));
    case TASK_TRIGGER_IDLE:
      return L"On idle";
    case TASK_TRIGGER_REGISTRATION:
      return L"When the task is created or changed";
    case TASK_TRIGGER_BOOT:
      return L"At startup";
    case TASK_TRIGGER_LOGON:
      if (!trigger.logonUserId.empty()) {
        return L"At log on of " + resolveTaskPrincipal(trigger.logonUserId, cache).displayName;
      }
      return L"At log on of any user";
    case TASK_TRIGGER_SESSION_STATE_CHANGE:
      return sessionChangeText(trigger.stateChange);
    default:
      return L"Custom trigger";
  }
}

// isUserSid, with the prefix compared without regard to case.
bool isUserSidAnyCase(const std::wstring& text) {
  std::wstring upper = text;
  // The first letter is the only one in a numeric SID text such as "s-1-5-21-...", so raising it
  // is enough.
  if (!upper.empty()) upper[0] = static_cast<wchar_t>(std::towupper(upper[0]));
  return isUserSid(upper);
}

std::wstring sidTextOfAccount(const std::wstring& account) {
  BYTE sid[68] = {};
  DWORD sidSize = sizeof(sid);
  // The domain is not used, but the lookup fails without enough room for it.
  wchar_t domain[256] = {};
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainSize, &use)) return std::wstring();
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::wstring();
  // The system allocated the text, and LocalMemory frees it on return. The returned wstring is
  // copied from it before that happens.
  LocalMemory owned(text);
  return text;
}

// The reverse of sidTextOfAccount. It gives the bare name without the domain, or an empty string
// when the text is no SID or has no known account.
std::wstring accountNameOfSidText(const std::wstring& sidText) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidText.c_str(), &sid)) return std::wstring();
  LocalMemory owned(sid);
  wchar_t name[256] = {};
  DWORD nameSize = 256;
  wchar_t domain[256] = {};
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return std::wstring();
  return name;
}

}  // namespace

std::wstring triggersText(const std::vector<TaskTrigger>& triggers, PrincipalCache& cache) {
  std::wstring text;
  std::size_t shown = 0;
  for (const TaskTrigger& trigger : triggers) {
    // Stops at the 65th trigger, so at most 64 are worded, the same limit that readTriggers
    // applies.
    if (shown++ == 64) break;
    std::wstring one = triggerText(trigger, cache);
    const std::wstring every = durationText(trigger.repetitionInterval);
    // With both additions a trigger reads, for example, "Daily 08:30, every 1 hour (trigger off)".
    if (!every.empty()) one += L", every " + every;
    if (!trigger.enabled) one += L" (trigger off)";
    if (!text.empty()) text += L"; ";
    text += one;
  }
  return text.empty() ? L"On demand only" : text;
}

std::wstring triggerStartText(const std::wstring& startBoundary, bool withDate) {
  const std::size_t t = startBoundary.find(L'T');
  // The T and five characters after it must be present. In "2024-05-01T08:30:00" the T is at 10,
  // so 16 characters are needed and positions 11 to 15 give "08:30". Seconds and any zone suffix
  // are dropped without conversion.
  if (t == std::wstring::npos || startBoundary.size() < t + 6) return std::wstring();
  const std::wstring time = startBoundary.substr(t + 1, 5);
  return withDate ? startBoundary.substr(0, t) + L" " + time : time;
}

// Collects digits until a unit letter closes the number. For "PT1H30M", T switches to the time
// part, H turns "1" into "1 hour", and M turns "30" into "30 minutes". Digits with no unit after
// them are left out.
std::wstring durationText(const std::wstring& duration) {
  std::wstring text;
  std::wstring number;
  bool timePart = false;
  for (wchar_t c : duration) {
    if (c == L'P') continue;
    if (c == L'T') {
      timePart = true;
      continue;
    }
    if (c >= L'0' && c <= L'9') {
      number += c;
      continue;
    }
    // A decimal fraction belongs to the number it follows: PT0.5S is half a second, and so is PT.5S.
    if ((c == L'.' || c == L',') && number.find(L'.') == std::wstring::npos) {
      number += number.empty() ? L"0." : L".";
      continue;
    }
    const wchar_t* unit = nullptr;
    switch (c) {
      case L'D':
        unit = L"day";
        break;
      case L'H':
        unit = L"hour";
        break;
      case L'M':
        // M has two meanings: "P1M" is a month and "PT1M" is a minute, depending on whether T has
        // been seen.
        unit = timePart ? L"minute" : L"month";
        break;
      case L'S':
        unit = L"second";
        break;
      case L'W':
        unit = L"week";
        break;
      case L'Y':
        unit = L"year";
        break;
      default:
        break;
    }
    if (unit && !number.empty()) {
      // "PT1.S" leaves "1." here; without the bare point it reads "1 second".
      if (number.back() == L'.') number.pop_back();
      if (!text.empty()) text += L' ';
      text += number + L" " + unit;
      if (number != L"1") text += L's';
    }
    // Also runs for an unknown letter, so its digits do not run into the next number.
    number.clear();
  }
  return text;
}

// Tries the built-in service accounts first, by SID or by name, then the system's account lookup,
// and last the text as written. The cache key ignores case and outer spaces, so " Bob" and "BOB"
// share the entry made by whichever came first.
TaskPrincipal resolveTaskPrincipal(const std::wstring& account, PrincipalCache& cache) {
  const std::wstring trimmed = trim(account);
  if (trimmed.empty()) return TaskPrincipal{};
  const std::wstring key = toLower(trimmed);
  const auto cached = cache.find(key);
  if (cached != cache.end()) return cached->second;

  const std::size_t slash = key.rfind(L'\\');
  // Takes the part after the last backslash, so "NT AUTHORITY\SYSTEM" is compared as "system".
  const std::wstring shortName = slash == std::wstring::npos ? key : key.substr(slash + 1);
  TaskPrincipal principal;
  if (key == L"s-1-5-18" || shortName == L"system" || shortName == L"localsystem") {
    principal = TaskPrincipal{L"SYSTEM", L"", true};
  } else if (key == L"s-1-5-19" || shortName == L"local service" || shortName == L"localservice") {
    principal = TaskPrincipal{L"LOCAL SERVICE", L"", true};
  } else if (key == L"s-1-5-20" || shortName == L"network service" || shortName == L"networkservice") {
    principal = TaskPrincipal{L"NETWORK SERVICE", L"", true};
  } else {
    const std::wstring sidText = startsWithNoCase(trimmed, L"S-1-") ? trimmed : sidTextOfAccount(trimmed);
    if (isUserSidAnyCase(sidText)) {
      principal.sid = sidText;
      principal.displayName = userenv::accountName(sidText);
    } else if (sidText == trimmed) {
      principal.displayName = accountNameOfSidText(sidText);
    }
    if (principal.displayName.empty()) principal.displayName = trimmed;
  }
  // Failed lookups are stored as well, so an unknown account is not looked up again while this
  // cache lives.
  cache[key] = principal;
  return principal;
}

// Limits a search to the principals, because names such as UserId can also occur in triggers. The
// closing tag is not included; if it is missing, the rest of the text is returned.
std::wstring principalsSection(const std::wstring& xml) {
  const std::size_t start = xml.find(L"<Principals");
  if (start == std::wstring::npos) return std::wstring();
  const std::size_t end = xml.find(L"</Principals>", start);
  return end == std::wstring::npos ? xml.substr(start) : xml.substr(start, end - start);
}

std::wstring xmlElementText(const std::wstring& xml, const std::wstring& name) {
  const std::wstring open = L"<" + name;
  std::size_t found = xml.find(open);
  while (found != std::wstring::npos) {
    const std::size_t after = found + open.size();
    // The name must end here, or a search for "User" would also stop at "<UserId>".
    if (after < xml.size() && (xml[after] == L'>' || std::iswspace(xml[after]))) break;
    found = xml.find(open, found + 1);
  }
  if (found == std::wstring::npos) return std::wstring();
  const std::size_t close = xml.find(L'>', found + open.size());
  // An element closed in its own tag, such as "<UserId />", has no content.
  if (close == std::wstring::npos || xml[close - 1] == L'/') return std::wstring();
  const std::size_t end = xml.find(L"</" + name + L">", close + 1);
  if (end == std::wstring::npos) return std::wstring();
  return xmlUnescape(trimSpaceAndNul(xml.substr(close + 1, end - close - 1)));
}

// Works in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Other text after an ampersand is copied unchanged.
std::wstring xmlUnescape(const std::wstring& text) {
  static const std::pair<const wchar_t*, wchar_t> entities[] = {
      {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}};
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    if (text[i] == L'&') {
      for (const auto& [entity, character] : entities) {
        const std::size_t length = wcslen(entity);
        if (text.compare(i, length, entity) == 0) {
          out += character;
          // The loop adds the last step itself: for "&lt;" it moves on 3 here and 1 there.
          i += length - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

bool hasStoredPassword(const std::wstring& xml) {
  // The whole value must match, so "InteractiveTokenOrPassword" does not count, and neither does a
  // missing LogonType.
  return toLower(xmlElementText(principalsSection(xml), L"LogonType")) == L"password";
}

}  // namespace corvantis::autostart
