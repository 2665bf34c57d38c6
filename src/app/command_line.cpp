/*
 * Works out what one start is asked to do from the raw text after the program path. Nothing is
 * kept between calls: processArguments fetches the text, chooseMode tests it against a table and
 * falls back on the session number, and optionArgument cuts out a value for a mode that needs one.
 */
#include "app/command_line.h"

#include <windows.h>
#include <shlwapi.h>

namespace corvantis {

bool hasOption(const std::wstring& commandLine, const wchar_t* option) {
  return commandLine.find(option) != std::wstring::npos;
}

std::wstring optionArgument(const std::wstring& commandLine, const wchar_t* option) {
  const std::size_t at = commandLine.find(option);
  if (at == std::wstring::npos) return {};
  std::size_t begin = at + std::wcslen(option);
  while (begin < commandLine.size() && commandLine[begin] == L' ') ++begin;
  if (begin < commandLine.size() && commandLine[begin] == L'"') {
    const std::size_t close = commandLine.find(L'"', begin + 1);
    // For --approve-autoruns "a b" the opening quote is at 19 and the closing one at 23, so the
    // three characters from 20 are taken; without a closing quote the rest of the text is.
    return commandLine.substr(begin + 1, close == std::wstring::npos ? std::wstring::npos : close - begin - 1);
  }
  const std::size_t end = commandLine.find(L' ', begin);
  return commandLine.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

ProgramMode chooseMode(const std::wstring& commandLine, std::uint32_t session) {
  struct Choice {
    const wchar_t* option;
    ProgramMode mode;
  };
  // The two leading dashes keep the entries apart: --install-service contains -service but not
  // --service.
  static constexpr Choice kOrder[] = {
      {L"--service", ProgramMode::Service},
      {L"--install-service", ProgramMode::InstallService},
      {L"--uninstall-service", ProgramMode::UninstallService},
      {L"--start-service", ProgramMode::StartServiceCommand},
      {L"--stop-service", ProgramMode::StopServiceCommand},
      {L"--watchdog", ProgramMode::WatchdogCommand},
      {L"--release", ProgramMode::Release},
      {L"--approve-autoruns", ProgramMode::ApproveAutoruns},
  };
  for (const Choice& choice : kOrder) {
    if (hasOption(commandLine, choice.option)) return choice.mode;
  }
  return session == 0 ? ProgramMode::Session0 : ProgramMode::Window;
}

std::wstring processArguments() {
  const wchar_t* arguments = PathGetArgsW(GetCommandLineW());
  return arguments == nullptr ? std::wstring() : std::wstring(arguments);
}

}  // namespace corvantis
