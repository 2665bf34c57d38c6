// Owners for BSTR texts and a thread's COM initialisation, beside the COM object owner ComPtr
// (core/handle.h), so that every interface pointer is released and every BSTR freed on every path.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#include <string>
#include <utility>

#include "core/handle.h"

namespace corvantis {

// An owned BSTR.
class Bstr {
 public:
  Bstr() noexcept = default;
  explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }

  BSTR get() const noexcept { return value_; }
  BSTR* put() noexcept {
    SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }
  // The text with the BSTR's own length; empty for a null BSTR.
  std::wstring text() const { return value_ ? std::wstring(value_, SysStringLen(value_)) : std::wstring(); }

 private:
  BSTR value_ = nullptr;
};

// COM initialised for the calling thread while it lives, undone only when this call succeeded.
class ScopedComInit {
 public:
  explicit ScopedComInit(DWORD model) : initialised_(SUCCEEDED(CoInitializeEx(nullptr, model))) {}
  ~ScopedComInit() {
    if (initialised_) CoUninitialize();
  }
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;

 private:
  bool initialised_;
};

}  // namespace corvantis
