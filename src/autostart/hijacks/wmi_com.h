// The COM side of the WMI client: values of WMI objects turned into text and back.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <wbemidl.h>

#include <string>
#include <vector>

#include "autostart/hijacks/wmi_client.h"

namespace corvantis::autostart {

// A VARIANT as text: BSTR as is, other types through VariantChangeTypeEx (invariant locale).
bool variantText(const VARIANT& value, std::wstring& text);
// A scalar as one text, a one-dimensional array as one text per element.
bool variantTexts(const VARIANT& value, std::vector<std::wstring>& texts);
// A text turned into the VARIANT type (BSTR copied, others converted); the VARIANT is cleared first.
bool textToVariant(const std::wstring& text, VARTYPE type, VARIANT& value);
// A saved property turned back into a VARIANT of its CIM type.
bool propertyVariant(const WmiProperty& property, VARIANT& value);
// Class, non-system properties (no CreatorSID, no nulls, no embedded objects) and __RELPATH.
bool readWmiObject(IWbemClassObject* object, WmiObject& out);

// RAII for a VARIANT.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* operator&() { return &value_; }
  const VARIANT& get() const { return value_; }
  VARIANT& get() { return value_; }

 private:
  VARIANT value_;
};

}  // namespace corvantis::autostart
