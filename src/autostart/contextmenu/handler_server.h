// Which COM class a context-menu handler key names, and which file serves that class for a Classes
// hive: the user's and the machine's registrations in both registry views, then packaged classes.
// Also what other signed-in users register for the same class, whether a class lives in the 32-bit
// view only, the shell-extension policy switch and the text reader both use. Nothing here writes.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "autostart/cmdline/command_analysis.h"
#include "autostart/contextmenu/menu_classes.h"

namespace corvantis::autostart {

struct HandlerValue {
  std::wstring clsid;          // empty when the key names none
  bool runs = true;            // false when the default value carries the "[CC]" mark
  bool clsidFromName = false;  // the CLSID is the key's own name
  bool ccMark = false;
};

// One resolved class.
struct ServerInfo {
  bool found = false;               // a server key or a packaged class exists
  bool in32BitView = false;         // found in the 32-bit view only
  std::wstring name;                // the class's display name
  cmdline::CommandAnalysis server;  // for a .NET class the payload is the assembly (flag 0x200)
};

// Lower-case "<sid>|<CLSID>" -> the class; one per scan, so a class is resolved once per hive.
using ServerCache = std::map<std::wstring, ServerInfo>;

// The CLSID a handler key names: its own name when that is a GUID, else its default value, else
// the GUID behind a "[CC]" mark.
HandlerValue parseHandlerValue(const std::wstring& value, const std::wstring& name);
// The class's server as the hive sees it; cached, also when found nowhere.
const ServerInfo& resolveHandlerServer(ServerCache& cache, const ClassesHive& hive, const std::wstring& clsid);
// Reads one class key (name, InprocServer32 or LocalServer32) into the record; true when a server
// key exists.
bool readClassServer(HKEY root, const std::wstring& classKeyPath, const std::wstring& sid, ServerInfo& record);
// A packaged COM class of the machine; true when its index lists a package.
bool resolvePackagedCom(const std::wstring& clsid, ServerInfo& record);
// "<user>: <file>; ..." for the users whose own registration of the class loads another file (or
// another class through TreatAs); empty when none does.
std::wstring otherRegistrationsText(const std::vector<ClassesHive>& hives, const std::wstring& clsid,
                                    const std::wstring& serverFile);
// The class has a server in the 32-bit view only.
bool classIs32BitOnly(const ClassesHive& hive, const std::wstring& clsid);
bool classHasServer(HKEY root, const std::wstring& classKeyPath);
// "EnforceShellExtensionSecurity" is a REG_DWORD other than 0 at root\path.
bool readExtensionSecurityPolicy(HKEY root, const std::wstring& path, REGSAM view);
// A REG_SZ or REG_EXPAND_SZ value (unexpanded, up to its first NUL, at most 65536 bytes); an empty
// name reads the default value. False, with an empty text, for anything else.
bool readRegText(HKEY key, const std::wstring& valueName, std::wstring& text);
// The file path a "CodeBase" value names: "file:///" dropped, slashes turned; other "file:" URLs
// give nothing.
std::wstring codeBasePath(const std::wstring& text);

}  // namespace corvantis::autostart
