#include "core/etw_strings.h"

#include <climits>

namespace corvantis {

std::wstring tdhStringProperty(const TdhFunctions& tdh, PEVENT_RECORD record, const wchar_t* name) {
  PROPERTY_DATA_DESCRIPTOR descriptor{};
  descriptor.PropertyName = reinterpret_cast<ULONGLONG>(name);
  descriptor.ArrayIndex = ULONG_MAX;  // not an array element
  descriptor.Reserved = 0;

  ULONG size = 0;
  if (tdh.getPropertySize(record, 0, nullptr, 1, &descriptor, &size) != ERROR_SUCCESS || size < 2) return {};

  // Room for every byte of an odd size too: the call writes as many bytes as it was told.
  std::wstring value((size + 1) / 2, L'\0');
  if (tdh.getProperty(record, 0, nullptr, 1, &descriptor, size, reinterpret_cast<PBYTE>(value.data())) !=
      ERROR_SUCCESS) {
    return {};
  }
  value.resize(size / 2);
  std::size_t nul = value.find(L'\0');
  if (nul != std::wstring::npos) value.resize(nul);
  return value;
}

std::wstring tdhStringProperty(PEVENT_RECORD record, const wchar_t* name) {
  static const TdhFunctions system{&TdhGetPropertySize, &TdhGetProperty};
  return tdhStringProperty(system, record, name);
}

}  // namespace corvantis
