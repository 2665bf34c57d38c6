// Owners for COM objects, BSTR texts and a thread's COM initialisation, so that every interface
// pointer is released and every BSTR freed on every path.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#include <string>
#include <utility>

namespace corvantis {

template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  // Releases the current object first; for calls that hand out an interface pointer.
  T** put() noexcept {
    reset();
    return &value_;
  }
  void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

  void reset(T* value = nullptr) noexcept {
    T* old = std::exchange(value_, value);
    if (old) old->Release();
  }

  // QueryInterface into another owner; the owner stays empty when the object lacks the interface.
  template <typename U>
  HRESULT queryInto(const IID& iid, ComPtr<U>& target) const {
    if (!value_) return E_POINTER;
    return value_->QueryInterface(iid, target.putVoid());
  }

 private:
  T* value_ = nullptr;
};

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
