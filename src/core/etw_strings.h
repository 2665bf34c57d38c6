// Reads a named text property of a traced event (process image names, file paths).
#pragma once

#include <windows.h>
#include <evntcons.h>
#include <tdh.h>

#include <string>

namespace corvantis {

// The property's value without trailing NULs, or the empty text when the event does not carry it
// or it cannot be read. Two TDH calls (size, then value), nothing else: it runs on the trace threads.
std::wstring tdhStringProperty(PEVENT_RECORD record, const wchar_t* name);

// The two TDH functions the reader uses; tests hand in their own, since no trace delivers events
// under Wine.
struct TdhFunctions {
  decltype(&TdhGetPropertySize) getPropertySize;
  decltype(&TdhGetProperty) getProperty;
};
std::wstring tdhStringProperty(const TdhFunctions& tdh, PEVENT_RECORD record, const wchar_t* name);

}  // namespace corvantis
