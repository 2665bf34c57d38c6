// The few WMI calls the hijack kind makes, behind a small interface: the real client speaks COM to
// Windows' WMI service; tests install an in-memory one. Objects cross the interface as text
// (WmiObject), so no COM interface leaves the client.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvantis::autostart {

// WMI status codes the hijack kind tells apart.
inline constexpr HRESULT kWbemTimedOut = 0x40004;                                 // WBEM_S_TIMEDOUT
inline constexpr HRESULT kWbemNotFound = static_cast<HRESULT>(0x80041002);        // WBEM_E_NOT_FOUND
inline constexpr HRESULT kWbemAccessDenied = static_cast<HRESULT>(0x80041003);    // WBEM_E_ACCESS_DENIED
inline constexpr HRESULT kWbemInvalidNamespace = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT kWbemInvalidClass = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT kWbemAlreadyExists = static_cast<HRESULT>(0x80041019);
inline constexpr HRESULT kWbemInvalidObjectPath = static_cast<HRESULT>(0x8004103A);
inline constexpr HRESULT kWbemCallTimedOut = static_cast<HRESULT>(0x80041069);  // a fetch that did not answer

// CIM type codes.
inline constexpr std::int32_t kCimFlagArray = 0x2000;
inline constexpr std::int32_t kCimObject = 13;

// One property of a WMI object as text: one value for a scalar, one per element for an array.
struct WmiProperty {
  std::wstring name;
  std::int32_t cimType = 0;  // with the array flag 0x2000
  std::vector<std::wstring> values;

  bool operator==(const WmiProperty&) const = default;
};

// A WMI object as text: its class and its non-system properties in WMI's order. `relPath` is its
// __RELPATH (empty when unknown); it is not part of a backup.
struct WmiObject {
  std::wstring className;
  std::vector<WmiProperty> properties;
  std::wstring relPath;
};

// The first value of the first property of that name (case ignored); empty when none.
std::wstring propertyText(const WmiObject& object, const std::wstring& name);

// Lists the bindings of a namespace, one per call.
class WmiCursor {
 public:
  virtual ~WmiCursor() = default;
  // Waits at most 15 s: kWbemTimedOut when nothing came, a failure code, or S_OK with gotOne false
  // at the end of the list.
  virtual HRESULT next(WmiObject& binding, bool& gotOne) = 0;
};

// A new instance being filled before it is created.
class WmiNewInstance {
 public:
  enum class PutResult { done, cannotConvert, refused };
  virtual ~WmiNewInstance() = default;
  // Puts one saved property (its text turned back into its CIM type); `code` is WMI's refusal.
  virtual PutResult put(const WmiProperty& property, HRESULT& code) = 0;
  // The path the instance will have; empty when its keys do not make one.
  virtual std::wstring relPath() = 0;
  // Creates it; never replaces an existing object.
  virtual HRESULT create() = 0;
};

// One open namespace.
class WmiSession {
 public:
  virtual ~WmiSession() = default;
  virtual HRESULT queryBindings(std::unique_ptr<WmiCursor>& cursor) = 0;
  // Fetches an object (at most 15 s). `readable` is false when it came but could not be read.
  virtual HRESULT getObject(const std::wstring& path, WmiObject& object, bool& readable) = 0;
  virtual HRESULT deleteInstance(const std::wstring& path) = 0;
  // Fetches the class definition (classMissing when that fails) and spawns an empty instance.
  virtual HRESULT spawnInstance(const std::wstring& className, std::unique_ptr<WmiNewInstance>& instance,
                                bool& classMissing) = 0;
  // The classes a class derives from, nearest first (its __DERIVATION).
  virtual HRESULT classDerivation(const std::wstring& className, std::vector<std::wstring>& ancestors) = 0;
};

class WmiClient {
 public:
  virtual ~WmiClient() = default;
  // Enters the calling thread into COM for the life of the returned guard (the real client; a
  // fake returns null).
  virtual std::shared_ptr<void> enterThread() = 0;
  // Opens a namespace; on failure `code` says why and `locatorFailed` whether WMI itself is missing.
  virtual std::unique_ptr<WmiSession> connect(const std::wstring& wmiNamespace, HRESULT& code, bool& locatorFailed) = 0;
};

// The client in force: the COM one unless a test installed another.
std::shared_ptr<WmiClient> wmiClient();
// Tests: installs a client (null puts the COM one back); returns the previous one.
std::shared_ptr<WmiClient> setWmiClient(std::shared_ptr<WmiClient> client);
// Tests: how long a scan waits for the WMI read (20 s normally); returns the previous wait.
std::chrono::milliseconds setWmiReadWait(std::chrono::milliseconds wait);
std::chrono::milliseconds wmiReadWait();

// "0x%08lX" of the code.
std::wstring hresultText(HRESULT code);

}  // namespace corvantis::autostart
