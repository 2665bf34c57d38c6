// Owners for COM: the initialisation of one thread, and a reference to one interface.
#pragma once

#include <objbase.h>

#include <utility>

namespace corvantis {

// CoInitializeEx for the scope; CoUninitialize at its end only when the initialisation counted
// (S_OK or S_FALSE), so a thread already in another apartment is left as it was.
class ComInit {
 public:
  explicit ComInit(DWORD model = COINIT_MULTITHREADED) : result_(CoInitializeEx(nullptr, model)) {}
  ~ComInit() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComInit(const ComInit&) = delete;
  ComInit& operator=(const ComInit&) = delete;

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Holds one reference; Release at the end. Move-only.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that hand out a reference through an out-pointer; releases the current one first.
  T** put() {
    reset();
    return &p_;
  }
  void reset(T* value = nullptr) {
    T* old = std::exchange(p_, value);
    if (old != nullptr) old->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace corvantis
