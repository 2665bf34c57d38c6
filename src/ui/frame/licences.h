// The licence texts of the parts of other authors that the program carries (the icon drawings),
// kept as a resource of the executable and shown by the About panel.
#pragma once

// The RCDATA resource id (also used by the resource script, so no C++ below the guard).
#define CORVANTIS_LICENCES_ID 201

#ifndef RC_INVOKED
#include <string>

namespace corvantis {

// The licence texts, CR LF line breaks; empty when the executable was linked without them.
std::wstring licenceText();

}  // namespace corvantis
#endif
