// Test support: an in-memory WMI for the hijack kind's WMI code. It holds bindings, consumers and
// filters of any namespace, computes relative paths from their key properties as WMI does, and
// injects errors where a test asks for them. Thread-safe: the hijack scan reads it on a worker.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "autostart/hijacks/wmi_client.h"
#include "core/text.h"

namespace corvantis::autostart::test {

// Serves WMI reads and writes from per-namespace object lists, all guarded by one mutex together
// with the injected errors. Connecting yields a session; a session's binding query yields a cursor
// over a copied snapshot, and spawning yields an instance that enters the store only when created.
// Sessions and instances keep the fake alive through a shared pointer, so the fake itself must be
// owned by one before connect is called. Where an operation has an injected error, it is checked
// before the stored objects are consulted.
class FakeWmi : public WmiClient, public std::enable_shared_from_this<FakeWmi> {
 public:
  // Errors to inject; S_OK means none.
  struct Errors {
    bool locatorFails = false;
    // In these maps the presence of an entry is what triggers the error path, so a test leaves out
    // the keys that should work.
    std::map<std::wstring, HRESULT> connect;       // namespace (lower case) -> code
    HRESULT query = S_OK;
    // Counted from zero: 2 delivers two bindings and then fails. A value equal to the number of
    // bindings fails where the end would have been reported, and -1 never matches.
    int nextFailsAt = -1;                          // the cursor step that fails
    HRESULT nextCode = S_OK;
    std::map<std::wstring, HRESULT> get;           // path (lower case) -> code
    std::map<std::wstring, HRESULT> remove;        // path (lower case) -> code
    // Unlike the path and class keys, this name is compared with its case intact.
    std::map<std::wstring, HRESULT> putProperty;   // property name -> code
    std::map<std::wstring, HRESULT> create;        // class (lower case) -> code
    bool throwOnConnect = false;
  };

  static WmiProperty text(const std::wstring& name, const std::wstring& value) { return {name, 8, {value}}; }
  static WmiProperty reference(const std::wstring& name, const std::wstring& value) { return {name, 102, {value}}; }

  // Adds an object; its relPath is computed from its keys. Returns the relPath.
  std::wstring add(const std::wstring& wmiNamespace, WmiObject object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any relPath the caller set. There is no duplicate check here, so a test can store
    // two objects with the same path.
    object.relPath = relPathOf(object);
    namespaces_[toLower(wmiNamespace)].push_back(object);
    return object.relPath;
  }
  std::wstring addFilter(const std::wstring& ns, const std::wstring& name, const std::wstring& query) {
    return add(ns, {L"__EventFilter", {text(L"Name", name), text(L"Query", query), text(L"QueryLanguage", L"WQL")}, {}});
  }
  std::wstring addConsumer(const std::wstring& ns, const std::wstring& className, const std::wstring& name,
                           std::vector<WmiProperty> more) {
    // Name goes in as a property because the relative path is built from it; a consumer without it
    // would have no path to be found by.
    more.insert(more.begin(), text(L"Name", name));
    return add(ns, {className, std::move(more), {}});
  }
  // A binding whose references are full paths, as WMI hands them out.
  std::wstring addBinding(const std::wstring& ns, const std::wstring& consumerPath, const std::wstring& filterPath) {
    return add(ns, {L"__FilterToConsumerBinding",
                    {reference(L"Consumer", L"\\\\HOST\\" + ns + L":" + consumerPath),
                     reference(L"Filter", L"\\\\HOST\\" + ns + L":" + filterPath)},
                    {}});
  }
  bool holds(const std::wstring& ns, const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(ns, path) != nullptr;
  }
  std::size_t count(const std::wstring& ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A namespace nothing was added to counts as zero.
    return namespaces_[toLower(ns)].size();
  }
  // Only marks the namespace, so that later connects fail. Its objects stay stored, and sessions
  // already open keep working on them.
  void removeNamespace(const std::wstring& ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_.insert(toLower(ns));
  }
  // Replaces the whole set, so passing a default Errors clears every injection. A cursor already
  // handed out keeps the failure step it was created with.
  void setErrors(Errors errors) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ = std::move(errors);
  }
  // Also makes the class known to spawnInstance, which otherwise accepts only a fixed list of
  // classes.
  void setDerivation(const std::wstring& className, std::vector<std::wstring> ancestors) {
    std::lock_guard<std::mutex> lock(mutex_);
    derivations_[toLower(className)] = std::move(ancestors);
  }
  // Holds every query until release() (a WMI service that hangs).
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    // Notified after the lock is dropped, so that woken threads can take the mutex right away; all
    // are woken because several queries may be waiting.
    released_.notify_all();
  }
  // Counts binding queries only, not object reads. A query is counted before it waits, so a test
  // can see that a held one has arrived.
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

  // The fake needs no per-thread setup, so there is nothing to hand back for cleanup.
  std::shared_ptr<void> enterThread() override { return nullptr; }
  // Defined further down, because creating a FakeSession needs its complete type.
  std::unique_ptr<WmiSession> connect(const std::wstring& ns, HRESULT& code, bool& locatorFailed) override;

 private:
  friend class FakeSession;
  friend class FakeCursor;
  friend class FakeInstance;

  static std::wstring quotedValue(const std::wstring& value) {
    std::wstring out = L"\"";
    for (wchar_t c : value) {
      // Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c". In a binding's
      // path this also escapes the quotes inside the referenced consumer and filter paths.
      if (c == L'"' || c == L'\\') out += L'\\';
      out += c;
    }
    return out + L"\"";
  }
  // A binding is identified by its two references together, any other class by Name. An object
  // lacking a key gets an empty path.
  static std::wstring relPathOf(const WmiObject& object) {
    if (equalsNoCase(object.className, L"__FilterToConsumerBinding")) {
      const std::wstring consumer = propertyText(object, L"Consumer");
      const std::wstring filter = propertyText(object, L"Filter");
      if (consumer.empty() || filter.empty()) return std::wstring();
      return object.className + L".Consumer=" + quotedValue(consumer) + L",Filter=" + quotedValue(filter);
    }
    const std::wstring name = propertyText(object, L"Name");
    return name.empty() ? std::wstring() : object.className + L".Name=" + quotedValue(name);
  }
  // The caller must hold mutex_; the mutex is not recursive, so locking here as well would break
  // every caller. The returned pointer is good only while that lock is held, since adding or
  // erasing objects can move them.
  WmiObject* findLocked(const std::wstring& ns, const std::wstring& path) {
    for (WmiObject& object : namespaces_[toLower(ns)]) {
      if (equalsNoCase(object.relPath, path)) return &object;
    }
    return nullptr;
  }
  void waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    // Waiting gives up the mutex, which lets release() and other calls proceed. The predicate
    // covers spurious wake-ups.
    released_.wait(lock, [this] { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::wstring, std::vector<WmiObject>> namespaces_;  // lower-case namespace -> objects
  std::set<std::wstring> missing_;
  std::map<std::wstring, std::vector<std::wstring>> derivations_;
  Errors errors_;
  bool held_ = false;
  int reads_ = 0;
};

class FakeCursor : public WmiCursor {
 public:
  FakeCursor(std::vector<WmiObject> bindings, int failsAt, HRESULT code)
      : bindings_(std::move(bindings)), failsAt_(failsAt), code_(code) {}
  HRESULT next(WmiObject& binding, bool& gotOne) override {
    gotOne = false;
    // Tested before the end check, so a failure can also be placed just past the last binding. The
    // step does not advance, so calling again fails the same way.
    if (step_ == failsAt_) return code_;
    // S_OK with gotOne still false signals the end, and repeated calls keep giving that answer.
    if (static_cast<std::size_t>(step_) >= bindings_.size()) return S_OK;
    binding = bindings_[static_cast<std::size_t>(step_++)];
    gotOne = true;
    return S_OK;
  }

 private:
  std::vector<WmiObject> bindings_;
  int failsAt_;
  HRESULT code_;
  int step_ = 0;
};

class FakeInstance : public WmiNewInstance {
 public:
  FakeInstance(std::shared_ptr<FakeWmi> wmi, std::wstring ns, std::wstring className)
      : wmi_(std::move(wmi)), ns_(std::move(ns)) {
    object_.className = std::move(className);
  }
  PutResult put(const WmiProperty& property, HRESULT& code) override {
    // The array flag is masked off first, so arrays of embedded objects are turned down just like
    // single ones. The code argument is left untouched in this case.
    if ((property.cimType & ~kCimFlagArray) == kCimObject) return PutResult::cannotConvert;
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    const auto error = wmi_->errors_.putProperty.find(property.name);
    if (error != wmi_->errors_.putProperty.end()) {
      code = error->second;
      return PutResult::refused;
    }
    object_.properties.push_back(property);
    return PutResult::done;
  }
  // Needs no lock, as it reads only this instance's own object. The path reflects the properties
  // put so far.
  std::wstring relPath() override { return FakeWmi::relPathOf(object_); }
  HRESULT create() override {
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    const auto error = wmi_->errors_.create.find(toLower(object_.className));
    if (error != wmi_->errors_.create.end()) return error->second;
    object_.relPath = FakeWmi::relPathOf(object_);
    // The path is computed just before, from the properties collected by put, and compared without
    // regard to case. An instance differing only in case therefore already exists.
    if (wmi_->findLocked(ns_, object_.relPath) != nullptr) return kWbemAlreadyExists;
    // Stores a copy, so later puts on this instance do not change the stored object.
    wmi_->namespaces_[toLower(ns_)].push_back(object_);
    return S_OK;
  }

 private:
  std::shared_ptr<FakeWmi> wmi_;
  std::wstring ns_;
  WmiObject object_;
};

class FakeSession : public WmiSession {
 public:
  FakeSession(std::shared_ptr<FakeWmi> wmi, std::wstring ns) : wmi_(std::move(wmi)), ns_(std::move(ns)) {}

  HRESULT queryBindings(std::unique_ptr<WmiCursor>& cursor) override {
    // A unique_lock rather than a lock_guard, because the wait below has to unlock and relock it.
    std::unique_lock<std::mutex> lock(wmi_->mutex_);
    ++wmi_->reads_;
    wmi_->waitWhileHeld(lock);
    // Read after the wait, so an error set while the query was held still applies to it.
    if (FAILED(wmi_->errors_.query)) return wmi_->errors_.query;
    std::vector<WmiObject> bindings;
    for (const WmiObject& object : wmi_->namespaces_[toLower(ns_)]) {
      if (equalsNoCase(object.className, L"__FilterToConsumerBinding")) bindings.push_back(object);
    }
    // The cursor gets its own copies, so deleting bindings while walking it neither disturbs the
    // walk nor needs the lock.
    cursor = std::make_unique<FakeCursor>(std::move(bindings), wmi_->errors_.nextFailsAt, wmi_->errors_.nextCode);
    return S_OK;
  }
  HRESULT getObject(const std::wstring& path, WmiObject& object, bool& readable) override {
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    // Set up front, so that both the injected error and the not-found return leave it false.
    readable = false;
    const auto error = wmi_->errors_.get.find(toLower(path));
    if (error != wmi_->errors_.get.end()) return error->second;
    const WmiObject* found = wmi_->findLocked(ns_, path);
    if (found == nullptr) return kWbemNotFound;
    object = *found;
    readable = true;
    return S_OK;
  }
  HRESULT deleteInstance(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    const auto error = wmi_->errors_.remove.find(toLower(path));
    if (error != wmi_->errors_.remove.end()) return error->second;
    auto& objects = wmi_->namespaces_[toLower(ns_)];
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      if (equalsNoCase(it->relPath, path)) {
        // Erasing invalidates the iterator, hence the immediate return. Only this object goes;
        // bindings that refer to it remain.
        objects.erase(it);
        return S_OK;
      }
    }
    return kWbemNotFound;
  }
  HRESULT spawnInstance(const std::wstring& className, std::unique_ptr<WmiNewInstance>& instance,
                        bool& classMissing) override {
    // knownClass takes the mutex itself, so this method must not hold it when calling.
    classMissing = !knownClass(className);
    if (classMissing) return kWbemInvalidClass;
    instance = std::make_unique<FakeInstance>(wmi_, ns_, className);
    return S_OK;
  }
  HRESULT classDerivation(const std::wstring& className, std::vector<std::wstring>& ancestors) override {
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    const auto found = wmi_->derivations_.find(toLower(className));
    // Only classes given through setDerivation have an answer; even the built-in ones known to
    // spawnInstance report not found otherwise.
    if (found == wmi_->derivations_.end()) return kWbemNotFound;
    ancestors = found->second;
    return S_OK;
  }

 private:
  bool knownClass(const std::wstring& className) {
    for (const wchar_t* known : {L"__EventFilter", L"__FilterToConsumerBinding", L"CommandLineEventConsumer",
                                 L"ActiveScriptEventConsumer", L"NTEventLogEventConsumer", L"LogFileEventConsumer",
                                 L"SMTPEventConsumer"}) {
      if (equalsNoCase(className, known)) return true;
    }
    std::lock_guard<std::mutex> lock(wmi_->mutex_);
    return wmi_->derivations_.count(toLower(className)) != 0;
  }

  std::shared_ptr<FakeWmi> wmi_;
  std::wstring ns_;
};

inline std::unique_ptr<WmiSession> FakeWmi::connect(const std::wstring& ns, HRESULT& code, bool& locatorFailed) {
  // The checks below run from broadest to narrowest: exception, locator, injected code, missing
  // namespace. A namespace nobody mentioned connects normally and is simply empty.
  std::lock_guard<std::mutex> lock(mutex_);
  if (errors_.throwOnConnect) throw std::runtime_error("fake WMI failure");
  locatorFailed = errors_.locatorFails;
  if (locatorFailed) {
    code = REGDB_E_CLASSNOTREG;
    return nullptr;
  }
  const auto error = errors_.connect.find(toLower(ns));
  if (error != errors_.connect.end()) {
    code = error->second;
    return nullptr;
  }
  if (missing_.count(toLower(ns))) {
    code = kWbemInvalidNamespace;
    return nullptr;
  }
  code = S_OK;
  // shared_from_this lets the session outlive the scope that installed the fake.
  return std::make_unique<FakeSession>(shared_from_this(), ns);
}

// Installs a fake for its lifetime, with a short read wait.
class ScopedFakeWmi {
 public:
  // A read that ends gets the time a busy machine may need to start its thread; a test of the
  // time-out gives its own.
  explicit ScopedFakeWmi(std::chrono::milliseconds wait = std::chrono::milliseconds(30000))
      : wmi(std::make_shared<FakeWmi>()), previous_(setWmiClient(wmi)), previousWait_(setWmiReadWait(wait)) {}
  // Puts back the client and wait that the constructor replaced, so nested scopes unwind
  // correctly. It does not wake held queries; a test that calls hold() must call release() itself.
  ~ScopedFakeWmi() {
    setWmiClient(previous_);
    setWmiReadWait(previousWait_);
  }
  // A copy would restore the previous client a second time, possibly while another fake is
  // installed.
  ScopedFakeWmi(const ScopedFakeWmi&) = delete;
  ScopedFakeWmi& operator=(const ScopedFakeWmi&) = delete;

  // Must stay declared before previous_: members initialise in declaration order, and previous_ is
  // initialised by installing this pointer.
  std::shared_ptr<FakeWmi> wmi;

 private:
  std::shared_ptr<WmiClient> previous_;
  std::chrono::milliseconds previousWait_;
};

}  // namespace corvantis::autostart::test
