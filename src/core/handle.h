// Move-only owners for Windows handles. Every kind of handle the program keeps has one; nobody
// closes a handle by hand. Closing preserves GetLastError, so a handle going out of scope never
// changes the error a caller is about to read.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <utility>

namespace corvantis {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() noexcept : value_(Traits::invalid()) {}
  explicit UniqueHandle(Type value) noexcept : value_(value) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Type get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::isValid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  Type release() noexcept { return std::exchange(value_, Traits::invalid()); }

  void reset(Type value = Traits::invalid()) noexcept {
    Type old = std::exchange(value_, value);
    if (Traits::isValid(old)) {
      DWORD error = GetLastError();
      Traits::close(old);
      SetLastError(error);
    }
  }

  // For APIs that fill a handle through an out-pointer; closes the current one first.
  Type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Type value_;
};

struct KernelHandleTraits {
  using Type = HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) noexcept { ::CloseHandle(h); }
};

// Files opened with CreateFileW report failure as INVALID_HANDLE_VALUE; both count as empty.
using Handle = UniqueHandle<KernelHandleTraits>;

struct FindHandleTraits {
  using Type = HANDLE;
  static Type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool isValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) noexcept { ::FindClose(h); }
};
using FindHandle = UniqueHandle<FindHandleTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::RegCloseKey(h); }
};
using RegKey = UniqueHandle<RegKeyTraits>;

// FindFirstChangeNotificationW reports failure as INVALID_HANDLE_VALUE.
struct ChangeNotificationTraits {
  using Type = HANDLE;
  static Type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool isValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Type h) noexcept { ::FindCloseChangeNotification(h); }
};
using ChangeNotification = UniqueHandle<ChangeNotificationTraits>;

struct LocalMemoryTraits {
  using Type = HLOCAL;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::LocalFree(h); }
};
// Memory the system hands out with LocalAlloc (security descriptors, SIDs as text, messages).
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::CloseServiceHandle(h); }
};
using ServiceHandle = UniqueHandle<ServiceHandleTraits>;

struct BCryptAlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
using BCryptAlgorithm = UniqueHandle<BCryptAlgorithmTraits>;

struct BCryptHashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::BCryptDestroyHash(h); }
};
using BCryptHash = UniqueHandle<BCryptHashTraits>;

// GDI objects (bitmaps, brushes, fonts, pens) are deleted with DeleteObject.
template <typename T>
struct GdiObjectTraits {
  using Type = T;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::DeleteObject(h); }
};
using GdiBitmap = UniqueHandle<GdiObjectTraits<HBITMAP>>;
using GdiBrush = UniqueHandle<GdiObjectTraits<HBRUSH>>;
using GdiFont = UniqueHandle<GdiObjectTraits<HFONT>>;
using GdiPen = UniqueHandle<GdiObjectTraits<HPEN>>;

struct MemoryDcTraits {
  using Type = HDC;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::DeleteDC(h); }
};
// A device context made with CreateCompatibleDC.
using MemoryDc = UniqueHandle<MemoryDcTraits>;

struct IconTraits {
  using Type = HICON;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::DestroyIcon(h); }
};
using IconHandle = UniqueHandle<IconTraits>;

struct MenuTraits {
  using Type = HMENU;
  static Type invalid() noexcept { return nullptr; }
  static bool isValid(Type h) noexcept { return h != nullptr; }
  static void close(Type h) noexcept { ::DestroyMenu(h); }
};
using MenuHandle = UniqueHandle<MenuTraits>;

// Selects a GDI object into a device context for one scope and puts the old one back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) noexcept : dc_(dc), old_(object ? ::SelectObject(dc, object) : nullptr) {}
  ~SelectedObject() {
    if (old_) ::SelectObject(dc_, old_);
  }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// Owner of one COM interface pointer: Release on reset and at the end of the scope.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  explicit ComPtr(T* value) noexcept : value_(value) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : value_(other.release()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  T* release() noexcept { return std::exchange(value_, nullptr); }
  void reset(T* value = nullptr) noexcept {
    T* old = std::exchange(value_, value);
    if (old) old->Release();
  }
  T** put() noexcept {
    reset();
    return &value_;
  }
  // For calls that hand out an interface through a void pointer (CoCreateInstance, QueryInterface).
  void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

  // QueryInterface into another owner; the owner stays empty when the object lacks the interface.
  template <typename U>
  HRESULT queryInto(REFIID iid, ComPtr<U>& target) const {
    if (!value_) return E_POINTER;
    return value_->QueryInterface(iid, target.putVoid());
  }

 private:
  T* value_ = nullptr;
};

}  // namespace corvantis
