// The answer to "which program wrote this file": named fields, so the engine, the host and the
// file monitor cannot cross the two texts.
#pragma once

#include <string>

namespace corvantis {

struct ProgramWriter {
  std::wstring path;  // full path of the writing program
  std::wstring name;  // its file name as shown to the user
};

}  // namespace corvantis
