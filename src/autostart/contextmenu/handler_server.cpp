/*
 * Finds the file behind a COM class by trying its registration places in a fixed order and
 * stopping at the first one with a server key. One record travels through the attempts, so a
 * display name found early survives even when the server comes from a later place. The user's own
 * place comes before the machine's, the 32-bit places follow, and the packaged class index is the
 * last resort. Results go into a cache that the caller owns, keyed by hive and class. The
 * remaining checks ask narrower questions of the same places and bypass that cache.
 */
#include "autostart/contextmenu/handler_server.h"

#include <algorithm>

#include "autostart/contextmenu/key_tree.h"
#include "autostart/contextmenu/menu_places.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Counted in bytes, as the registry reports sizes: 32768 UTF-16 characters.
constexpr DWORD kMaxTextBytes = 65536;

// Places of a class below the machine's SOFTWARE key.
std::wstring machineClassPath(const std::wstring& clsid) {
  return menuRegistryPlaces()->machineClasses() + L"\\CLSID\\" + clsid;
}

// The 32-bit places in their order: the user's, the machine's, the machine's second place.
std::vector<std::pair<HKEY, std::wstring>> classPlaces32(const ClassesHive& hive, const std::wstring& clsid) {
  const auto places = menuRegistryPlaces();
  std::vector<std::pair<HKEY, std::wstring>> list;
  // For the machine's own hive this place is left out, because the machine entries below already
  // cover it.
  if (!hive.isMachine()) list.emplace_back(hive.root, hive.classesPath + L"\\WOW6432Node\\CLSID\\" + clsid);
  list.emplace_back(places->machineRoot, places->machineClasses() + L"\\WOW6432Node\\CLSID\\" + clsid);
  list.emplace_back(places->machineRoot, places->machineSoftware + L"\\WOW6432Node\\Classes\\CLSID\\" + clsid);
  return list;
}

std::wstring packagedIndexPath(const std::wstring& clsid) {
  return menuRegistryPlaces()->machineClasses() + L"\\PackagedCom\\ClassIndex\\" + clsid;
}

}  // namespace

HandlerValue parseHandlerValue(const std::wstring& value, const std::wstring& name) {
  HandlerValue result;
  // A GUID as the key's name settles the matter, and the default value is not looked at.
  if (isGuidString(name)) {
    result.clsid = name;
    result.clsidFromName = true;
    return result;
  }
  const std::wstring trimmed = trim(value);
  if (isGuidString(trimmed)) {
    result.clsid = trimmed;
  } else if (startsWithNoCase(trimmed, L"[CC]")) {
    result.runs = false;
    result.ccMark = true;
    // The mark is four characters long, so "[CC] {GUID}" still yields its CLSID while runs stays
    // false. Other text behind the mark leaves the CLSID empty.
    const std::wstring rest = trim(trimmed.substr(4));
    if (isGuidString(rest)) result.clsid = rest;
  }
  return result;
}

bool readRegText(HKEY key, const std::wstring& valueName, std::wstring& text) {
  text.clear();
  // The size is asked for first and the data read second, so another process can enlarge the value
  // in between. Each retry asks for the size again; after four failed rounds the value counts as
  // unreadable.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxTextBytes) return false;
    // The size is in bytes and may be odd, and registry text need not end in a NUL. The two extra
    // characters cover both cases: 5 bytes give 4 characters of room.
    std::vector<wchar_t> buffer(size / 2 + 2, L'\0');
    DWORD read = size;
    status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read);
    if (status == ERROR_MORE_DATA) continue;  // it grew between the two calls
    // The type is checked again because the value may have been replaced since the first call.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    const std::size_t characters = std::min<std::size_t>(read, size) / 2;
    text.assign(buffer.data(), std::find(buffer.data(), buffer.data() + characters, L'\0'));
    return true;
  }
  return false;
}

std::wstring codeBasePath(const std::wstring& text) {
  std::wstring path = trim(text);
  if (startsWithNoCase(path, L"file:///")) {
    path = path.substr(8);
  } else if (startsWithNoCase(path, L"file:")) {
    return std::wstring();
  }
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// The name is filled only while it is still empty, and that happens before any server key is
// looked for. The record can therefore gain a name even when the result is false. An
// InprocServer32 key wins over LocalServer32 by merely existing: with no file in its default value
// the result is still true and the server stays empty.
bool readClassServer(HKEY root, const std::wstring& classKeyPath, const std::wstring& sid, ServerInfo& record) {
  RegKey classKey;
  if (openRegKey(classKey, root, classKeyPath, KEY_READ, 0) != ERROR_SUCCESS) return false;
  if (record.name.empty()) {
    std::wstring text;
    readRegText(classKey.get(), L"LocalizedString", text);
    record.name = menuText(text, sid);
    if (record.name.empty()) {
      readRegText(classKey.get(), L"", text);
      record.name = menuText(text, sid);
    }
  }
  RegKey server;
  if (openRegKey(server, classKey.get(), L"InprocServer32", KEY_READ, 0) == ERROR_SUCCESS) {
    record.found = true;
    std::wstring file;
    readRegText(server.get(), L"", file);
    if (!trim(file).empty()) record.server = analyseResourceFile(file, sid);
    std::wstring codeBase;
    readRegText(server.get(), L"CodeBase", codeBase);
    codeBase = trim(codeBase);
    // mscoree.dll is the .NET runtime's loader and serves many classes, so the file that matters
    // is the assembly in CodeBase. The program stays mscoree.dll and the assembly becomes the
    // payload. Without a CodeBase the payload is left as the analysis set it.
    if (equalsNoCase(fileNameOf(record.server.program), L"mscoree.dll") && !codeBase.empty()) {
      const std::wstring assembly = codeBasePath(codeBase);
      if (!assembly.empty()) {
        const cmdline::CommandAnalysis analysis = analyseResourceFile(assembly, sid);
        record.server.payload = analysis.program;
        record.server.flags |= analysis.flags | cmdline::hostAnalysed;
      } else {
        // A URL the loader fetches from elsewhere.
        record.server.payload = codeBase;
        record.server.flags |= cmdline::hostAnalysed | cmdline::remoteLocation;
      }
    }
    return true;
  }
  if (openRegKey(server, classKey.get(), L"LocalServer32", KEY_READ, 0) == ERROR_SUCCESS) {
    record.found = true;
    std::wstring command;
    readRegText(server.get(), L"", command);
    if (!trim(command).empty()) record.server = cmdline::analyse(command, sid);
    return true;
  }
  return false;
}

// Two lookups are joined: the class entry gives the DLL's path inside the package, the package
// repository gives the package's folder. If either is missing the class still counts as found,
// with an empty server. When several packages list the class, the first one enumerated is used.
bool resolvePackagedCom(const std::wstring& clsid, ServerInfo& record) {
  const auto places = menuRegistryPlaces();
  RegKey index;
  if (openRegKey(index, places->machineRoot, packagedIndexPath(clsid), KEY_READ, 0) != ERROR_SUCCESS) return false;
  std::vector<std::wstring> packages;
  enumSubkeyNames(index.get(), packages, 16);
  if (packages.empty()) return false;
  record.found = true;
  const std::wstring& package = packages.front();
  std::wstring dllPath;
  std::wstring folder;
  readRegString(places->machineRoot,
                places->machineClasses() + L"\\PackagedCom\\Package\\" + package + L"\\Class\\" + clsid, 0, L"DllPath",
                dllPath);
  readRegString(places->machineRoot,
                places->machineClasses() +
                    L"\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\PackageRepository"
                    L"\\Packages\\" +
                    package,
                0, L"Path", folder);
  if (!trim(dllPath).empty() && !trim(folder).empty()) {
    record.server = analyseResourceFile(trim(folder) + L"\\" + trim(dllPath), std::wstring());
  }
  if (record.name.empty()) record.name = package.substr(0, package.find(L'_'));
  return true;
}

const ServerInfo& resolveHandlerServer(ServerCache& cache, const ClassesHive& hive, const std::wstring& clsid) {
  // CLSIDs are compared without regard to case, so the key is lower-cased. The SID belongs in it
  // because two users can register different files for one class.
  const std::wstring key = toLower(hive.sid + L"|" + clsid);
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  const auto places = menuRegistryPlaces();
  ServerInfo record;
  bool hit = !hive.isMachine() && readClassServer(hive.root, hive.classesPath + L"\\CLSID\\" + clsid, hive.sid, record);
  if (!hit) hit = readClassServer(places->machineRoot, machineClassPath(clsid), hive.sid, record);
  if (!hit) {
    for (const auto& [root, path] : classPlaces32(hive, clsid)) {
      if (readClassServer(root, path, hive.sid, record)) {
        record.in32BitView = true;
        hit = true;
        break;
      }
    }
  }
  // The result is not needed: a class found nowhere is cached with found still false, so the
  // places are not searched again for it.
  if (!hit) resolvePackagedCom(clsid, record);
  // Map nodes do not move when others are added, so the reference stays valid until the entry is
  // erased or the cache is destroyed.
  return cache.emplace(key, std::move(record)).first->second;
}

std::wstring otherRegistrationsText(const std::vector<ClassesHive>& hives, const std::wstring& clsid,
                                    const std::wstring& serverFile) {
  std::wstring text;
  for (const ClassesHive& hive : hives) {
    const std::wstring classPath = hive.classesPath + L"\\CLSID\\" + clsid;
    std::wstring hiveText;
    std::wstring treatAs;
    // TreatAs sends COM on to another class, so it is reported before any server of this class is
    // looked at.
    if (readRegString(hive.root, classPath + L"\\TreatAs", 0, L"", treatAs)) {
      hiveText = L"another class (TreatAs " + trim(treatAs) + L")";
    } else {
      ServerInfo record;
      if (!readClassServer(hive.root, classPath, hive.sid, record)) continue;
      // The payload is preferred because it is the file that differs between hosted classes; two
      // .NET classes would both show mscoree.dll as their program.
      const std::wstring& file = record.server.payload.empty() ? record.server.program : record.server.payload;
      if (equalsNoCase(file, serverFile)) continue;
      hiveText = file.empty() ? L"no file" : file;
    }
    if (!text.empty()) text += L"; ";
    text += hive.user + L": " + hiveText;
  }
  return text;
}

// Only the key's presence counts; its default value may be empty or missing, in line with what
// readClassServer accepts.
bool classHasServer(HKEY root, const std::wstring& classKeyPath) {
  RegKey key;
  return openRegKey(key, root, classKeyPath + L"\\InprocServer32", KEY_QUERY_VALUE, 0) == ERROR_SUCCESS ||
         openRegKey(key, root, classKeyPath + L"\\LocalServer32", KEY_QUERY_VALUE, 0) == ERROR_SUCCESS;
}

// The order matters: any 64-bit server key or packaged index entry rules the answer out before the
// 32-bit places are tried. A class registered nowhere gives false as well.
bool classIs32BitOnly(const ClassesHive& hive, const std::wstring& clsid) {
  const auto places = menuRegistryPlaces();
  if (!hive.isMachine() && classHasServer(hive.root, hive.classesPath + L"\\CLSID\\" + clsid)) return false;
  if (classHasServer(places->machineRoot, machineClassPath(clsid))) return false;
  RegKey index;
  if (openRegKey(index, places->machineRoot, packagedIndexPath(clsid), KEY_QUERY_VALUE, 0) == ERROR_SUCCESS) {
    return false;
  }
  for (const auto& [root, path] : classPlaces32(hive, clsid)) {
    if (classHasServer(root, path)) return true;
  }
  return false;
}

bool readExtensionSecurityPolicy(HKEY root, const std::wstring& path, REGSAM view) {
  RegKey key;
  if (openRegKey(key, root, path, KEY_QUERY_VALUE | view, 0) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  // A value longer than four bytes makes the query itself fail, and a shorter one fails the size
  // test, so a malformed or missing value reads as switched off.
  return RegQueryValueExW(key.get(), L"EnforceShellExtensionSecurity", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                          &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(value) && value != 0;
}

}  // namespace corvantis::autostart
