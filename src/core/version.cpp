/*
 * The empty wide literal makes the joined version text wide.
 */
#include "core/version.h"

namespace corvantis {

const wchar_t* programVersion() { return L"" CORVANTIS_VERSION; }

}  // namespace corvantis
