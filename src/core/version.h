#pragma once

namespace corvantis {

// The program's own version, "major.minor.patch".
const wchar_t* programVersion();

}  // namespace corvantis
