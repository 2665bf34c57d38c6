// The executable's command line as process entry reads it: options are found by a plain,
// case-sensitive search of the text after the program path, the first match in a fixed order
// decides the mode, and nothing is tokenised. An option also counts when it stands inside a longer
// word or another option's argument.
#pragma once

#include <cstdint>
#include <string>

namespace corvantis {

// What one start of the executable does.
enum class ProgramMode {
  Service,           // --service
  InstallService,    // --install-service
  UninstallService,  // --uninstall-service
  StartServiceCommand,  // --start-service
  StopServiceCommand,   // --stop-service
  WatchdogCommand,      // --watchdog
  Release,           // --release
  ApproveAutoruns,   // --approve-autoruns
  Session0,          // nothing else, in the services' session: nothing starts
  Window,            // nothing else, in a user's session
};

// The text of the option occurs anywhere in the command line.
bool hasOption(const std::wstring& commandLine, const wchar_t* option);

// The argument of the first occurrence of the option: spaces after it are skipped, and the
// argument runs to the next space or the end. An argument that begins with a double quote runs to
// the next double quote instead (a file path may hold spaces). Empty when the option is absent or
// nothing follows it.
std::wstring optionArgument(const std::wstring& commandLine, const wchar_t* option);

// The mode the options choose, in the fixed order of the table; `session` is the Windows session
// of the process.
ProgramMode chooseMode(const std::wstring& commandLine, std::uint32_t session);

// The text after the program path of this process's command line.
std::wstring processArguments();

}  // namespace corvantis
