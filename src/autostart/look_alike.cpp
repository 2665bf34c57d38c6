/*
 * Decides whether an autostart entry passes itself off as a part of Windows, from its names, its
 * program path and the verdict on its signer. looksLikeWindowsProgram reduces each text with
 * programBaseName, compares it with a table of Windows names, exactly or through isNearMiss, and
 * lets a Microsoft file with such a name pass only where inWindowsFolder accepts its place. The
 * signer tests read the signer's name alone and signatureHolds the status alone, so neither
 * answers for the other. Nothing here keeps state between calls.
 */
#include "autostart/look_alike.h"

#include <cwctype>

#include "core/text.h"

namespace corvantis::autostart {

namespace {

struct WindowsName {
  const wchar_t* name;
  // Where this is off, only the exact name counts for the row; with it on for services, an entry
  // called service would match too.
  bool nearMiss;     // a near miss counts too
  bool windowsRoot;  // a Microsoft file directly in the Windows folder is genuine
};

constexpr WindowsName kWindowsNames[] = {
    {L"svchost", true, false},      {L"csrss", true, false},         {L"lsass", true, false},
    {L"winlogon", true, false},     {L"services", false, false},     {L"smss", false, false},
    {L"wininit", true, false},      {L"explorer", true, true},       {L"taskhostw", true, false},
    {L"taskhost", false, false},    {L"runtimebroker", true, false}, {L"dllhost", true, false},
    {L"conhost", true, false},      {L"spoolsv", true, false},       {L"userinit", true, false},
    {L"fontdrvhost", true, false},  {L"sihost", false, false},       {L"ctfmon", true, false},
    {L"dwm", false, false},         {L"lsm", false, false},          {L"lsaiso", false, false},
    {L"audiodg", true, false},      {L"wmiprvse", true, false},      {L"searchindexer", true, false},
    {L"rundll32", true, false},     {L"regsvr32", true, false},      {L"wuauclt", true, false},
    {L"taskmgr", true, false},
};

constexpr const wchar_t* kToolWords[] = {L"windowsupdate",    L"microsoftupdate", L"microsoftedgeupdate",
                                         L"windowsdefender",  L"microsoftdefender", L"windowssecurity",
                                         L"securityhealth"};

std::wstring trimmedLower(const std::wstring& text) { return toLower(trim(text)); }

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::wstring programBaseName(const std::wstring& text) {
  std::wstring name = toLower(trim(text));
  const std::size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  // The first dot decides, not the last: svchost.exe becomes svchost, while svchost.exe.bak has
  // seven characters after that dot and stays whole.
  const std::size_t dot = name.find(L'.');
  if (dot != std::wstring::npos && dot != 0 && name.size() - dot - 1 <= 3) name.erase(dot);
  return trim(name);
}

bool isNearMiss(const std::wstring& a, const std::wstring& b) {
  if (a == b) return true;
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  if (la > lb + 1 || lb > la + 1) return false;
  std::size_t i = 0;
  while (i < la && i < lb && a[i] == b[i]) ++i;
  // The lengths differ by one here, so the longer text without its character at the first
  // difference must equal the shorter. svhost and svchost part at i = 2, and svchost without its c
  // is svhost.
  if (la != lb) {
    const std::wstring& longer = la > lb ? a : b;
    const std::wstring& shorter = la > lb ? b : a;
    return longer.substr(0, i) + longer.substr(i + 1) == shorter;
  }
  // Texts of equal length that differ put i inside both, so i + 1 is a valid start even after the
  // last character. A replaced character is tried first, then a swap: scvhost and svchost part at
  // i = 1, have c and v crossed, and agree from i + 2 on.
  if (a.compare(i + 1, std::wstring::npos, b, i + 1, std::wstring::npos) == 0) return true;
  return i + 1 < la && a[i] == b[i + 1] && a[i + 1] == b[i] &&
         a.compare(i + 2, std::wstring::npos, b, i + 2, std::wstring::npos) == 0;
}

bool inWindowsFolder(const std::wstring& path, const std::wstring& windowsFolder, bool allowFolderItself) {
  std::wstring file = toLower(path);
  std::wstring folder = toLower(windowsFolder);
  if (startsWith(file, L"\\\\?\\")) file.erase(0, 4);
  if (startsWith(file, L"\\??\\")) file.erase(0, 4);
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (folder.empty()) return false;
  for (const wchar_t* sub : {L"\\system32\\", L"\\syswow64\\", L"\\winsxs\\"}) {
    if (startsWith(file, folder + sub)) return true;
  }
  return allowFolderItself && startsWith(file, folder + L"\\") &&
         file.find(L'\\', folder.size() + 1) == std::wstring::npos;
}

bool looksLikeWindowsProgram(const std::wstring& first, const std::wstring& second, const std::wstring& programPath,
                             bool microsoft, const std::wstring& windowsFolder) {
  if (!programPath.empty() && !microsoft) {
    std::wstring letters;
    // Only letters and digits are kept, so "Windows Update" and "Windows-Update" both become
    // windowsupdate, and the tool word may stand anywhere in the first text.
    for (wchar_t c : toLower(first)) {
      if (std::iswalnum(c)) letters += c;
    }
    for (const wchar_t* word : kToolWords) {
      if (letters.find(word) != std::wstring::npos) return true;
    }
  }
  const std::wstring forms[] = {programBaseName(first), programBaseName(second), programBaseName(programPath)};
  for (const WindowsName& windows : kWindowsNames) {
    bool matched = false;
    for (const std::wstring& form : forms) {
      if (form.empty()) continue;
      if (form == windows.name || (windows.nearMiss && form.size() > 3 && isNearMiss(form, windows.name))) {
        matched = true;
      }
    }
    if (!matched) continue;
    if (!microsoft) return true;
    // A Microsoft file in the right place does not end the search: another of the three forms may
    // match a row that does not accept the Windows folder itself.
    if (!inWindowsFolder(programPath, windowsFolder, windows.windowsRoot)) return true;
  }
  return false;
}

bool isMicrosoftThirdPartySigner(const std::wstring& signer) {
  const std::wstring text = trimmedLower(signer);
  if (!startsWith(text, L"microsoft")) return false;
  for (const wchar_t* words : {L"hardware compatibility", L"third party", L"3rd party"}) {
    if (text.find(words) != std::wstring::npos) return true;
  }
  return false;
}

bool isMicrosoftFile(const std::wstring& signer) {
  const std::wstring text = trimmedLower(signer);
  // The blank after microsoft keeps out longer words that merely begin with it, such as
  // microsoftware.
  return (text == L"microsoft" || startsWith(text, L"microsoft ")) && !isMicrosoftThirdPartySigner(signer);
}

bool signatureHolds(SignatureStatus payload, bool hostRequired, SignatureStatus host) {
  // The payload is known to be Signed when the host is compared, so equality demands Signed of the
  // host as well.
  return payload == SignatureStatus::Signed && (!hostRequired || host == payload);
}

}  // namespace corvantis::autostart
