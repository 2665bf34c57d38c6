/*
 * Turns the actions of a scheduled task into text and analysis results, then folds them into the
 * task's entry. Program actions are quoted and analysed directly, while COM handlers are first
 * traced through the registry from class id to the file or command that serves them. For servers
 * that merely host other code, the lookup goes on to the hosted file where the registry names it.
 * applyTaskActions comes last: it joins the texts of all actions but takes image, payload and
 * working directory from one main action.
 */
#include "autostart/tasks/task_action_records.h"

#include "autostart/cmdline/locations.h"
#include "autostart/cmdline/resolution.h"
#include "autostart/registry.h"
#include "core/handle.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Reads the 64-bit registry view and leaves variables such as %SystemRoot% unexpanded. Classes of
// 32-bit servers are therefore reached by spelling out WOW6432Node in the path.
constexpr DWORD kTextValueFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
constexpr DWORD kMaxValueBytes = 1048576;

// The class keys a class id is looked up in, the user's own classes first.
std::vector<std::pair<HKEY, std::wstring>> classKeys(const std::wstring& classId, const std::wstring& sid) {
  std::vector<std::pair<HKEY, std::wstring>> keys;
  // Windows loads a user's own classes as a separate hive named after the SID with "_Classes"
  // added. If that hive is not loaded, the reads come back empty and the lookup moves on to the
  // machine's keys.
  if (!sid.empty()) keys.emplace_back(HKEY_USERS, sid + L"_Classes\\CLSID\\" + classId);
  keys.emplace_back(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\" + classId);
  keys.emplace_back(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\" + classId);
  return keys;
}

// Looks behind two DLLs that host other code: mscoree.dll, the .NET loader, and scrobj.dll, the
// scriptlet runtime. If the registry does not name the hosted file, the DLL itself is the answer.
ComServer inprocServer(HKEY root, const std::wstring& classKey, const std::wstring& inproc) {
  const std::wstring fileName = toLower(fileNameOf(trimAndUnquote(inproc)));
  if (fileName == L"mscoree.dll") {
    const std::wstring codeBase = codeBaseOf(root, classKey + L"\\InprocServer32");
    if (!codeBase.empty()) return ComServer{requotedPath(fileUrlToPath(codeBase)), 0};
  } else if (fileName == L"scrobj.dll") {
    const std::wstring scriptlet = regReadText(root, classKey + L"\\ScriptletURL", L"");
    if (!scriptlet.empty()) {
      const std::wstring path = fileUrlToPath(scriptlet);
      // A scriptlet that is not a local file cannot be given as a path, so the host DLL is
      // returned and the flags record that its code lies elsewhere.
      if (isUrlOrScript(path) || cmdline::isRemotePath(path)) {
        return ComServer{requotedPath(inproc), EntryFlag::codeInCommand | EntryFlag::hostAnalysed};
      }
      return ComServer{requotedPath(path), 0};
    }
  }
  return ComServer{requotedPath(inproc), 0};
}

bool hexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// Expects a character that hexDigit accepted; anything else would give a meaningless number.
int hexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return c - L'A' + 10;
}

// The first action that runs something outside Windows' own files, else the first.
const TaskAction& mainAction(const std::vector<TaskAction>& actions) {
  if (actions.size() == 1) return actions.front();
  for (const TaskAction& action : actions) {
    const std::uint32_t flags = action.analysis.flags;
    // A host whose payload was not found leaves open what it runs, so this action is chosen before
    // its program file is judged; the host being a Windows file would say nothing about the task.
    if ((flags & EntryFlag::hostAnalysed) && action.analysis.payload.empty() && !(flags & EntryFlag::codeInCommand)) {
      return action;
    }
    // With a payload, the payload is judged and not its host. Given a Windows tool followed by a
    // program installed elsewhere, the second action is returned.
    const std::wstring& target = action.analysis.payload.empty() ? action.analysis.program : action.analysis.payload;
    if (!target.empty() && !cmdline::isTrustedInstallerFile(target)) return action;
  }
  return actions.front();
}

}  // namespace

TaskAction execTaskAction(const std::wstring& path, const std::wstring& arguments, const std::wstring& workingDirectory,
                          const std::wstring& sid) {
  TaskAction action;
  // The quotes keep a path with spaces in one piece for the analysis: C:\My Tools\a.exe with -q
  // becomes "C:\My Tools\a.exe" -q.
  action.text = requotedPath(path);
  if (!arguments.empty()) action.text += L" " + arguments;
  action.workingDirectory = workingDirectory;
  action.analysis = cmdline::analyseInFolder(action.text, sid, workingDirectory);
  return action;
}

// When no server is found, the analysis keeps its defaults and the text ends after the class id.
// shownByServer decides whether the text names the registered server or the program the analysis
// found.
TaskAction comHandlerTaskAction(const std::wstring& classId, const std::wstring& sid, bool shownByServer) {
  TaskAction action;
  const ComServer server = comServerOf(classId, sid);
  if (!server.path.empty()) {
    action.analysis = cmdline::analyse(server.path, sid);
    // Merged after the analysis, because assigning its result would wipe flags set earlier.
    action.analysis.flags |= server.flags;
  }
  const std::wstring shown = shownByServer ? trimAndUnquote(server.path) : action.analysis.program;
  action.text = L"COM handler " + classId;
  if (!shown.empty()) action.text += L": " + shown;
  return action;
}

TaskAction unknownTaskAction() {
  TaskAction action;
  action.text = L"(unknown)";
  return action;
}

// Searches all class keys for a directly registered server before trying any AppID. Within a key
// the in-process server wins over the local one, and the user's key comes before the machine's.
ComServer comServerOf(const std::wstring& classId, const std::wstring& sid) {
  const auto keys = classKeys(classId, sid);
  for (const auto& [root, classKey] : keys) {
    const std::wstring inproc = regReadText(root, classKey + L"\\InprocServer32", L"");
    if (!inproc.empty()) return inprocServer(root, classKey, inproc);
    const std::wstring local = regReadText(root, classKey + L"\\LocalServer32", L"");
    // LocalServer32 holds a command line that may carry arguments, so it is not wrapped in quotes
    // as a single path.
    if (!local.empty()) return ComServer{local, 0};
  }
  for (const auto& [root, classKey] : keys) {
    const std::wstring appId = regReadText(root, classKey, L"AppID");
    if (appId.empty()) continue;
    // An AppID can name a Windows service as the server. Its DLL is preferred, under Parameters
    // first and then in the service's own key, since the ImagePath of such a service may show just
    // the shared host process.
    const std::wstring service = regReadText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\AppID\\" + appId, L"LocalService");
    if (service.empty()) continue;
    const std::wstring serviceKey = L"SYSTEM\\CurrentControlSet\\Services\\" + service;
    std::wstring dll = regReadText(HKEY_LOCAL_MACHINE, serviceKey + L"\\Parameters", L"ServiceDll");
    if (dll.empty()) dll = regReadText(HKEY_LOCAL_MACHINE, serviceKey, L"ServiceDll");
    if (!dll.empty()) return ComServer{requotedPath(dll), 0};
    // Ends the search even when ImagePath is empty; the caller then treats the class as having no
    // server.
    return ComServer{regReadText(HKEY_LOCAL_MACHINE, serviceKey, L"ImagePath"), 0};
  }
  return ComServer{};
}

void applyTaskActions(Entry& entry, const std::vector<TaskAction>& actions) {
  if (actions.empty()) return;
  const TaskAction& main = mainAction(actions);
  std::wstring command;
  for (const TaskAction& action : actions) {
    if (!command.empty()) command += L" ; ";
    command += action.text;
    // These two flags are taken from every action, so a hidden window in a secondary action still
    // shows on the entry. The other flags come from the main action alone.
    entry.flags |= action.analysis.flags & (EntryFlag::codeInCommand | EntryFlag::hiddenWindow);
  }
  entry.command = command;
  entry.flags |= main.analysis.flags;
  entry.image = main.analysis.program;
  entry.payload = main.analysis.payload;
  if (!main.workingDirectory.empty()) entry.detail += L"; in " + main.workingDirectory;
}

// Removes existing quotes first, so quoted text is not quoted twice. Empty text becomes a pair of
// quotes and no longer tests as empty, which is why comServerOf checks its values beforehand.
std::wstring requotedPath(const std::wstring& text) { return L"\"" + trimAndUnquote(text) + L"\""; }

std::wstring fileUrlToPath(const std::wstring& text) {
  const std::wstring t = trimAndUnquote(text);
  if (!startsWithNoCase(t, L"file:///")) return t;
  std::wstring path;
  for (std::size_t i = 8; i < t.size(); ++i) {
    if (t[i] == L'%' && i + 2 < t.size() && hexDigit(t[i + 1]) && hexDigit(t[i + 2])) {
      path += static_cast<wchar_t>(hexValue(t[i + 1]) * 16 + hexValue(t[i + 2]));
      i += 2;
    } else {
      path += t[i] == L'/' ? L'\\' : t[i];
    }
  }
  return path;
}

// .NET registration can put CodeBase in the key itself or in a subkey per assembly version, so the
// key is tried first and then up to 16 subkeys in enumeration order. The first value that is not
// empty wins.
std::wstring codeBaseOf(HKEY root, const std::wstring& keyPath) {
  std::wstring codeBase = regReadText(root, keyPath, L"CodeBase");
  if (!codeBase.empty()) return codeBase;
  RegKey key;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return std::wstring();
  }
  for (DWORD index = 0; index < 16; ++index) {
    wchar_t name[257] = {};
    // Set again in each round, because the call replaces the buffer's capacity with the length of
    // the name.
    DWORD length = 257;
    if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    codeBase = regReadText(root, keyPath + L"\\" + std::wstring(name, length), L"CodeBase");
    if (!codeBase.empty()) return codeBase;
  }
  return std::wstring();
}

// An empty value name reads the key's default value, and an empty subkey reads from root itself.
// Missing, oversized and unreadable values all come back as empty text, so callers cannot tell
// them apart.
std::wstring regReadText(HKEY root, const std::wstring& subkey, const std::wstring& valueName) {
  const wchar_t* name = valueName.empty() ? nullptr : valueName.c_str();
  const wchar_t* path = subkey.empty() ? nullptr : subkey.c_str();
  DWORD size = 0;
  if (RegGetValueW(root, path, name, kTextValueFlags, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < 2 || size > kMaxValueBytes) {
    return std::wstring();
  }
  std::wstring text(size / 2 + 1, L'\0');
  if (RegGetValueW(root, path, name, kTextValueFlags, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return std::wstring();
  }
  text.resize(size / 2);
  return trim(text.substr(0, text.find(L'\0')));
}

}  // namespace corvantis::autostart
