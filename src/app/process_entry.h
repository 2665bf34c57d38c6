// The one entry of the executable: reads the command line and runs the mode it names.
#pragma once

#include <functional>
#include <string>

namespace corvantis {

// Runs the mode of the command line (the text after the program path) and returns the exit code.
// The window mode is `runWindow`'s.
int runProgram(const std::wstring& commandLine, const std::function<int()>& runWindow);

// --release: resumes what a copy that ended left frozen in this data folder; refused (-1) while
// the service runs or starts, with a message unless --quiet.
int releaseCommand(const std::wstring& commandLine);

}  // namespace corvantis
