// The WMI client that speaks COM to Windows' WMI service.
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <mutex>

#include "autostart/hijacks/wmi_com.h"
#include "core/com_ptr.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Speaks COM to Windows' WMI service and hands the results out as plain text objects. connect
// opens a namespace; the session it returns runs the query, fetches, deletes and spawns, and a new
// instance is created through that same session's connection. Reading goes from a COM object
// through variantTexts into a WmiObject, and writing goes back through propertyVariant, so both
// directions must agree on types and locale. Object fetches and cursor steps wait at most 15000 ms
// each. The installed client and the scan's wait are shared state under one mutex.
constexpr long kFetchWaitMs = 15000;

// Security settings belong to a single proxy and are not inherited by the interfaces it returns,
// so the services, the enumerator and the call result each pass through here before their first
// use.
void blanket(IUnknown* proxy) {
  CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
}

// A failed read, a null and a value that is not a string all come back as empty text. The length
// is taken from the BSTR, so embedded null characters survive.
std::wstring stringProperty(IWbemClassObject* object, const wchar_t* name) {
  Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return std::wstring();
  if (value.get().vt != VT_BSTR || value.get().bstrVal == nullptr) return std::wstring();
  return std::wstring(value.get().bstrVal, SysStringLen(value.get().bstrVal));
}

// The semi-synchronous fetch: an immediate call whose result waits at most 15 s.
HRESULT fetchObject(IWbemServices* services, const std::wstring& path, ComPtr<IWbemClassObject>& object) {
  ComPtr<IWbemCallResult> call;
  Bstr name(path);
  HRESULT hr = services->GetObject(name.get(), WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, nullptr, call.put());
  if (FAILED(hr)) return hr;
  if (!call) return E_FAIL;
  blanket(call.get());
  hr = call->GetResultObject(kFetchWaitMs, object.put());
  // WBEM_S_TIMEDOUT is a success code and would pass a FAILED test with no object behind it. It
  // becomes a failure code here, so callers need only test FAILED.
  if (hr == WBEM_S_TIMEDOUT) return kWbemCallTimedOut;
  if (SUCCEEDED(hr) && !object) return E_FAIL;
  return hr;
}

class ComCursor : public WmiCursor {
 public:
  explicit ComCursor(ComPtr<IEnumWbemClassObject> enumerator) : enumerator_(std::move(enumerator)) {}

  HRESULT next(WmiObject& binding, bool& gotOne) override {
    gotOne = false;
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    const HRESULT hr = enumerator_->Next(kFetchWaitMs, 1, object.put(), &returned);
    // This timeout stays a success code, unlike the one in fetchObject, so a caller has to compare
    // with kWbemTimedOut before it takes gotOne being false for the end of the list.
    if (hr == WBEM_S_TIMEDOUT) return kWbemTimedOut;
    if (FAILED(hr)) return hr;
    // At the end of the list Next succeeds with nothing returned, which is reported as S_OK with
    // gotOne still false.
    if (returned == 0 || !object) return S_OK;
    gotOne = true;
    readWmiObject(object.get(), binding);
    // Set after readWmiObject, which resets the whole binding first and would wipe the path.
    binding.relPath = stringProperty(object.get(), L"__RELPATH");
    return S_OK;
  }

 private:
  ComPtr<IEnumWbemClassObject> enumerator_;
};

class ComNewInstance : public WmiNewInstance {
 public:
  ComNewInstance(IWbemServices* services, ComPtr<IWbemClassObject> instance)
      : services_(services), instance_(std::move(instance)) {}

  PutResult put(const WmiProperty& property, HRESULT& code) override {
    Variant value;
    // Nothing has been sent to WMI at this point, so code keeps its earlier value and means
    // something only for refused.
    if (!propertyVariant(property, value.get())) return PutResult::cannotConvert;
    // The type argument is 0 because the property already exists in the class the instance was
    // spawned from; a type is given only when a new property is defined.
    code = instance_->Put(property.name.c_str(), 0, &value, 0);
    return FAILED(code) ? PutResult::refused : PutResult::done;
  }

  // WMI builds the path from the key properties, so ask for it after they have been put.
  std::wstring relPath() override { return stringProperty(instance_.get(), L"__RELPATH"); }

  HRESULT create() override {
    // With WBEM_FLAG_CREATE_ONLY an object already at that path makes the call fail with the
    // already-exists code instead of being overwritten.
    return services_->PutInstance(instance_.get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr);
  }

 private:
  IWbemServices* services_;  // owned by the session, which outlives the instance
  ComPtr<IWbemClassObject> instance_;
};

class ComSession : public WmiSession {
 public:
  explicit ComSession(ComPtr<IWbemServices> services) : services_(std::move(services)) {}

  HRESULT queryBindings(std::unique_ptr<WmiCursor>& cursor) override {
    ComPtr<IEnumWbemClassObject> enumerator;
    Bstr language(L"WQL");
    Bstr query(L"SELECT * FROM __FilterToConsumerBinding");
    // The call returns before the query has run, so some query errors show up only in the cursor's
    // next. Forward-only means that the results can be walked once.
    const HRESULT hr = services_->ExecQuery(language.get(), query.get(),
                                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                            enumerator.put());
    if (FAILED(hr)) return hr;
    blanket(enumerator.get());
    cursor = std::make_unique<ComCursor>(std::move(enumerator));
    return hr;
  }

  HRESULT getObject(const std::wstring& path, WmiObject& object, bool& readable) override {
    ComPtr<IWbemClassObject> found;
    const HRESULT hr = fetchObject(services_.get(), path, found);
    // Cleared before the failure return, so that readable is true only when an object came and was
    // read.
    readable = false;
    if (FAILED(hr)) return hr;
    readable = readWmiObject(found.get(), object);
    object.relPath = stringProperty(found.get(), L"__RELPATH");
    return hr;
  }

  HRESULT deleteInstance(const std::wstring& path) override {
    Bstr name(path);
    // Flags of 0 make this a synchronous call, so the 15 s limit of the fetches does not apply to
    // it.
    return services_->DeleteInstance(name.get(), 0, nullptr, nullptr);
  }

  HRESULT spawnInstance(const std::wstring& className, std::unique_ptr<WmiNewInstance>& instance,
                        bool& classMissing) override {
    ComPtr<IWbemClassObject> definition;
    HRESULT hr = fetchObject(services_.get(), className, definition);
    // Any failed fetch sets this, a timeout included, so the returned code is needed to tell the
    // reasons apart. When SpawnInstance fails below, it stays false.
    classMissing = FAILED(hr);
    if (classMissing) return hr;
    ComPtr<IWbemClassObject> spawned;
    hr = definition->SpawnInstance(0, spawned.put());
    if (FAILED(hr)) return hr;
    instance = std::make_unique<ComNewInstance>(services_.get(), std::move(spawned));
    return hr;
  }

  HRESULT classDerivation(const std::wstring& className, std::vector<std::wstring>& ancestors) override {
    ancestors.clear();
    ComPtr<IWbemClassObject> definition;
    HRESULT hr = fetchObject(services_.get(), className, definition);
    if (FAILED(hr)) return hr;
    Variant value;
    hr = definition->Get(L"__DERIVATION", 0, &value, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // A null derivation counts as a class without ancestors: success with an empty list.
    if (value.get().vt == VT_NULL || value.get().vt == VT_EMPTY) return S_OK;
    return variantTexts(value.get(), ancestors) ? S_OK : E_FAIL;
  }

 private:
  ComPtr<IWbemServices> services_;
};

class ComWmiClient : public WmiClient {
 public:
  // The shared_ptr<void> still remembers how to destroy the ScopedComInit, so dropping the last
  // reference ends the guard.
  std::shared_ptr<void> enterThread() override { return std::make_shared<ScopedComInit>(COINIT_MULTITHREADED); }

  std::unique_ptr<WmiSession> connect(const std::wstring& wmiNamespace, HRESULT& code, bool& locatorFailed) override {
    locatorFailed = false;
    ComPtr<IWbemLocator> locator;
    // Failing here means that WMI's locator could not be created at all, whereas a failure of
    // ConnectServer concerns the namespace or the access to it. locatorFailed keeps the two apart
    // for the message.
    code = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(locator.put()));
    if (FAILED(code)) {
      locatorFailed = true;
      return nullptr;
    }
    ComPtr<IWbemServices> services;
    Bstr name(wmiNamespace);
    // Null user and password connect as the current security context. The max-wait flag makes the
    // call return within about two minutes instead of waiting without limit on a broken server.
    code = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                  nullptr, services.put());
    if (FAILED(code)) return nullptr;
    blanket(services.get());
    return std::make_unique<ComSession>(std::move(services));
  }
};

// Values that WMI hands out: BSTR directly, the others through the conversion.
bool elementText(VARTYPE type, void* element, std::wstring& text) {
  Variant value;
  switch (type) {
    case VT_BSTR: {
      BSTR string = *static_cast<BSTR*>(element);
      // Copies the string and leaves the BSTR to the caller, which has to free it.
      text = string == nullptr ? std::wstring() : std::wstring(string, SysStringLen(string));
      return true;
    }
    case VT_I2:
      value.get().vt = VT_I2;
      value.get().iVal = *static_cast<SHORT*>(element);
      break;
    case VT_I4:
      value.get().vt = VT_I4;
      value.get().lVal = *static_cast<LONG*>(element);
      break;
    case VT_R4:
      value.get().vt = VT_R4;
      value.get().fltVal = *static_cast<FLOAT*>(element);
      break;
    case VT_R8:
      value.get().vt = VT_R8;
      value.get().dblVal = *static_cast<DOUBLE*>(element);
      break;
    case VT_BOOL:
      value.get().vt = VT_BOOL;
      value.get().boolVal = *static_cast<VARIANT_BOOL*>(element);
      break;
    case VT_UI1:
      value.get().vt = VT_UI1;
      value.get().bVal = *static_cast<BYTE*>(element);
      break;
    default:
      return false;
  }
  return variantText(value.get(), text);
}

VARTYPE variantTypeOf(std::int32_t cimType) {
  // Removing the array flag lets an array share the mapping of its element type: 0x2008 becomes 8,
  // CIM_STRING, hence VT_BSTR. The mapping follows WMI's own VARIANT forms: 64-bit integers travel
  // as strings, and an unsigned 16-bit value uses VT_I4 because VT_I2 cannot hold 65535.
  switch (cimType & ~kCimFlagArray) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16:
      return VT_I2;
    case CIM_SINT32:
    case CIM_UINT16:
    case CIM_UINT32:
      return VT_I4;
    case CIM_REAL32:
      return VT_R4;
    case CIM_REAL64:
      return VT_R8;
    case CIM_STRING:
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_DATETIME:
    case CIM_REFERENCE:
      return VT_BSTR;
    case CIM_BOOLEAN:
      return VT_BOOL;
    case CIM_UINT8:
      return VT_UI1;
    default:
      return VT_EMPTY;
  }
}

std::mutex clientMutex;
std::shared_ptr<WmiClient> installedClient;  // guarded by clientMutex
std::chrono::milliseconds readWait{20000};    // guarded by clientMutex

}  // namespace

bool variantText(const VARIANT& value, std::wstring& text) {
  text.clear();
  if (value.vt == VT_BSTR) {
    if (value.bstrVal != nullptr) text.assign(value.bstrVal, SysStringLen(value.bstrVal));
    return true;
  }
  Variant converted;
  // The invariant locale keeps the text independent of the user's settings: 1.5 gives "1.5" even
  // where a comma is the decimal sign. textToVariant converts back with the same locale.
  if (FAILED(VariantChangeTypeEx(&converted, const_cast<VARIANT*>(&value), LOCALE_INVARIANT, 0, VT_BSTR)) || converted.get().vt != VT_BSTR) {
    return false;
  }
  if (converted.get().bstrVal != nullptr) {
    text.assign(converted.get().bstrVal, SysStringLen(converted.get().bstrVal));
  }
  return true;
}

bool variantTexts(const VARIANT& value, std::vector<std::wstring>& texts) {
  texts.clear();
  if ((value.vt & VT_ARRAY) == 0) {
    std::wstring text;
    if (!variantText(value, text)) return false;
    texts.push_back(std::move(text));
    return true;
  }
  // With VT_BYREF the VARIANT holds a pointer to the array pointer, so it takes one more step to
  // reach the array.
  SAFEARRAY* array = (value.vt & VT_BYREF) ? *value.pparray : value.parray;
  if (array == nullptr || SafeArrayGetDim(array) != 1) return false;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return false;
  const VARTYPE type = value.vt & ~(VT_ARRAY | VT_BYREF);
  // An empty array has an upper bound one below its lower bound, for example 0 and -1, so the loop
  // is skipped and the result is success with no texts.
  for (LONG index = lower; index <= upper; ++index) {
    union {
      BSTR string;
      SHORT i2;
      LONG i4;
      FLOAT r4;
      DOUBLE r8;
      VARIANT_BOOL boolean;
      BYTE ui1;
    } element{};
    // Checked before the element is fetched, because SafeArrayGetElement writes as many bytes as
    // the element type has, and a VARIANT element would overrun this union.
    if (type != VT_BSTR && type != VT_I2 && type != VT_I4 && type != VT_R4 && type != VT_R8 && type != VT_BOOL &&
        type != VT_UI1) {
      return false;
    }
    if (FAILED(SafeArrayGetElement(array, &index, &element))) return false;
    std::wstring text;
    const bool ok = elementText(type, &element, text);
    // SafeArrayGetElement hands out a copy of the string. It is freed after elementText has taken
    // its text and before the failure return, so neither path leaks it.
    if (type == VT_BSTR) SysFreeString(element.string);
    if (!ok) return false;
    texts.push_back(std::move(text));
  }
  return true;
}

bool textToVariant(const std::wstring& text, VARTYPE type, VARIANT& value) {
  // Clearing reads the old content, so value must already be an initialized VARIANT.
  VariantClear(&value);
  Variant source;
  source.get().vt = VT_BSTR;
  source.get().bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (source.get().bstrVal == nullptr) {
    source.get().vt = VT_EMPTY;
    return false;
  }
  if (type == VT_BSTR) return SUCCEEDED(VariantCopy(&value, &source.get()));
  // Text that does not fit the type fails instead of being cut: "70000" for VT_I2 overflows and
  // gives false.
  return SUCCEEDED(VariantChangeTypeEx(&value, &source.get(), LOCALE_INVARIANT, 0, type)) && value.vt == type;
}

bool propertyVariant(const WmiProperty& property, VARIANT& value) {
  VariantClear(&value);
  const VARTYPE type = variantTypeOf(property.cimType);
  if (type == VT_EMPTY) return false;
  if ((property.cimType & kCimFlagArray) == 0) {
    // A scalar needs exactly one text; none or several are refused.
    return property.values.size() == 1 && textToVariant(property.values.front(), type, value);
  }
  SAFEARRAY* array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(property.values.size()));
  if (array == nullptr) return false;
  for (LONG index = 0; index < static_cast<LONG>(property.values.size()); ++index) {
    Variant element;
    bool ok = textToVariant(property.values[static_cast<std::size_t>(index)], type, element.get());
    if (ok) {
      // SafeArrayPutElement expects the BSTR itself for strings but a pointer to the data for
      // other types. The VARIANT's value members share one address, so that of iVal serves all of
      // them. The array stores its own copy of a string, and element still frees its own.
      void* data = type == VT_BSTR ? static_cast<void*>(element.get().bstrVal) : static_cast<void*>(&element.get().iVal);
      ok = SUCCEEDED(SafeArrayPutElement(array, &index, data));
    }
    if (!ok) {
      // The array does not belong to value until the loop has finished, so a failure has to
      // destroy it here.
      SafeArrayDestroy(array);
      return false;
    }
  }
  // From here on value owns the array, and clearing value frees it.
  value.vt = static_cast<VARTYPE>(VT_ARRAY | type);
  value.parray = array;
  return true;
}

bool readWmiObject(IWbemClassObject* object, WmiObject& out) {
  out = WmiObject();
  if (object == nullptr) return false;
  out.className = stringProperty(object, L"__CLASS");
  if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) return false;
  for (;;) {
    BSTR rawName = nullptr;
    Variant value;
    CIMTYPE cimType = 0;
    // The end of the enumeration is reported by a success code other than S_OK, so a FAILED test
    // would not stop the loop.
    if (object->Next(0, &rawName, &value, &cimType, nullptr) != S_OK) break;
    const std::wstring name = rawName == nullptr ? std::wstring() : std::wstring(rawName, SysStringLen(rawName));
    SysFreeString(rawName);
    if (equalsNoCase(name, L"CreatorSID")) continue;
    if (value.get().vt == VT_EMPTY || value.get().vt == VT_NULL) continue;
    // The mask also catches arrays of embedded objects, whose type is 0x200D.
    if ((cimType & ~kCimFlagArray) == kCimObject) continue;
    WmiProperty property;
    property.name = name;
    property.cimType = cimType;
    if (!variantTexts(value.get(), property.values)) continue;
    out.properties.push_back(std::move(property));
  }
  object->EndEnumeration();
  return !out.className.empty();
}

std::shared_ptr<WmiClient> wmiClient() {
  std::lock_guard<std::mutex> lock(clientMutex);
  // The COM client is created on first use, under the lock, so two threads cannot create two. The
  // shared_ptr returned keeps a client alive for its user even if setWmiClient replaces it
  // meanwhile.
  if (!installedClient) installedClient = std::make_shared<ComWmiClient>();
  return installedClient;
}

std::shared_ptr<WmiClient> setWmiClient(std::shared_ptr<WmiClient> client) {
  std::lock_guard<std::mutex> lock(clientMutex);
  // Moving the client out leaves the slot empty. If the new client is null it stays empty, and the
  // next wmiClient call creates a COM client. The result is null when none had been created yet.
  std::shared_ptr<WmiClient> previous = std::move(installedClient);
  installedClient = std::move(client);
  return previous;
}

std::chrono::milliseconds setWmiReadWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(clientMutex);
  return std::exchange(readWait, wait);
}

std::chrono::milliseconds wmiReadWait() {
  std::lock_guard<std::mutex> lock(clientMutex);
  return readWait;
}

std::wstring hresultText(HRESULT code) {
  wchar_t buffer[48];
  formatShort(buffer, L"0x%08lX", static_cast<unsigned long>(code));
  return buffer;
}

std::wstring propertyText(const WmiObject& object, const std::wstring& name) {
  for (const WmiProperty& property : object.properties) {
    // The first match ends the search even when it has no values, so a later property of the same
    // name is not consulted.
    if (equalsNoCase(property.name, name)) return property.values.empty() ? std::wstring() : property.values.front();
  }
  return std::wstring();
}

}  // namespace corvantis::autostart
