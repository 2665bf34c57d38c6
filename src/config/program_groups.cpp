/*
 * Holds a fixed table of program names in groups and answers two questions from it: which programs
 * belong to the default skip list, and which group lists a given program. The defaults are chosen
 * by group name, so the table and the list of default names must agree on spelling. Both tables
 * are function-local statics, built at the first call and not changed afterwards, so references
 * and name pointers taken from them stay valid.
 */
#include "config/program_groups.h"

#include <cwchar>

#include "core/text.h"

namespace corvantis {

const std::vector<ProgramGroup>& programGroups() {
  static const std::vector<ProgramGroup> groups = {
      {L"Command lines",
       {L"cmd.exe", L"powershell.exe", L"pwsh.exe", L"powershell_ise.exe", L"wt.exe",
        L"WindowsTerminal.exe", L"conhost.exe", L"OpenConsole.exe", L"bash.exe", L"wsl.exe"}},
      {L"Script hosts", {L"wscript.exe", L"cscript.exe", L"mshta.exe"}},
      {L"Run helpers", {L"rundll32.exe", L"regsvr32.exe", L"runonce.exe", L"forfiles.exe", L"pcalua.exe"}},
      {L"Start menu and search",
       {L"SearchHost.exe", L"SearchApp.exe", L"StartMenuExperienceHost.exe", L"ShellExperienceHost.exe",
        L"RuntimeBroker.exe"}},
      {L"Installers", {L"msiexec.exe", L"wusa.exe", L"TiWorker.exe", L"TrustedInstaller.exe", L"winget.exe"}},
      {L"Services and tasks",
       {L"services.exe", L"svchost.exe", L"taskeng.exe", L"taskhostw.exe", L"wmiprvse.exe", L"sihost.exe"}},
      {L"Task tools",
       {L"taskmgr.exe", L"procexp.exe", L"procexp64.exe", L"ProcessHacker.exe", L"perfmon.exe", L"mmc.exe"}},
      {L"Browsers",
       {L"chrome.exe", L"msedge.exe", L"firefox.exe", L"brave.exe", L"opera.exe", L"vivaldi.exe",
        L"iexplore.exe"}},
      {L"Archive tools", {L"7zFM.exe", L"7zG.exe", L"WinRAR.exe", L"Bandizip.exe", L"PeaZip.exe"}},
      {L"File managers",
       {L"TOTALCMD64.EXE", L"TOTALCMD.EXE", L"dopus.exe", L"Explorer++.exe", L"FreeCommander.exe",
        L"Files.exe", L"XYplorer.exe", L"doublecmd.exe"}},
  };
  return groups;
}

const std::vector<const wchar_t*>& defaultSignedSkipGroups() {
  // Each name must equal a name in programGroups() exactly, case included; one that differs adds
  // no programs and raises no error.
  static const std::vector<const wchar_t*> names = {L"Command lines", L"Script hosts", L"Run helpers",
                                                    L"Browsers", L"Services and tasks"};
  return names;
}

std::vector<std::wstring> defaultSignedSkip() {
  std::vector<std::wstring> result;
  // The outer loop runs over the table, so its order decides the result: the six service programs
  // come before the seven browsers, although the names above list Browsers first.
  for (const ProgramGroup& group : programGroups()) {
    bool isDefault = false;
    for (const wchar_t* name : defaultSignedSkipGroups()) {
      if (std::wcscmp(name, group.name) == 0) isDefault = true;
    }
    if (!isDefault) continue;
    result.insert(result.end(), group.programs.begin(), group.programs.end());
  }
  return result;
}

const wchar_t* programGroupOf(const std::wstring& executableName) {
  // The first group in table order wins, so a program entered in two groups would be reported
  // under the earlier one.
  for (const ProgramGroup& group : programGroups()) {
    for (const wchar_t* program : group.programs) {
      if (equalsNoCase(executableName, program)) return group.name;
    }
  }
  return nullptr;
}

}  // namespace corvantis
