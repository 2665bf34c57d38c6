// The WMI part of the hijack scan: every filter-to-consumer binding of both namespaces, read on a
// worker thread of its own so that a WMI service that hangs cannot hold up the scan.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/generic_scanners.h"
#include "autostart/hijacks/hijack_registry.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/hijacks/wmi.h"
#include "autostart/userenv/user_env.h"
#include "core/text.h"
#include "core/workers.h"

namespace corvantis::autostart {

namespace {

// Lists WMI subscriptions as hijack entries while bounding how long the scan waits for WMI.
// scanWmi starts a detached thread that fills a shared WmiJob, and takes the result under the
// job's mutex once `done` is set. The job stays in its slot after the scan returns, so a later
// scan sees a read that still hangs and reports it instead of starting a second thread. The worker
// fetches each binding's consumer and filter by path and makes one entry of the three; problems
// travel as tag and text, to be reported by the scan's own thread.
constexpr int kMaxBindings = 10000;
// A script of 5000 characters is shown as its first 4096 and "...".
constexpr std::size_t kMaxScriptText = 4096;
// Nothing signals the condition variable when the scan is stopped, so this is about the longest a
// stop goes unnoticed.
constexpr std::chrono::milliseconds kStopSlice{100};

// Held through shared_ptr by the slot, the worker and the waiting scan, so a worker that outlives
// the wait still writes into a live object.
struct WmiJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;                  // guarded by mutex
  hijack_internal::WmiRead result;    // guarded by mutex
};

// Lock order: jobSlotMutex, then a job's mutex (only to read `done`).
std::mutex jobSlotMutex;
std::shared_ptr<WmiJob> currentJob;  // guarded by jobSlotMutex; stays after its read ended

using ReadFunction = std::function<hijack_internal::WmiRead()>;

void runWmiJob(std::shared_ptr<WmiJob> job, ReadFunction read) {
  hijack_internal::WmiRead result;
  try {
    result = read();
  } catch (...) {
    // Drops whatever was read and reports every namespace as failed; `done` is still set below, so
    // the waiting scan gets an answer instead of running into its deadline.
    result = hijack_internal::WmiRead();
    for (const WmiNamespace& row : wmiNamespaces()) {
      result.problems.emplace_back(row.tag, L"WMI: the read stopped with an error.");
    }
  }
  {
    // The result and the flag change under one lock, so a reader that sees `done` also sees the
    // finished result.
    std::lock_guard<std::mutex> lock(job->mutex);
    job->result = std::move(result);
    job->done = true;
  }
  job->finished.notify_all();
}

// Names the key prefixes of both namespaces, because a read that delivered nothing leaves the
// entries of both unknown.
void reportBoth(Ctx& ctx, const std::wstring& text) {
  Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, L"WMI"), entryKeyPrefix(Kind::Hijacks, L"WMI_Default")});
  ctx.addProblem(L"WMI", text);
}

// Reads one namespace's bindings into the result.
void readNamespace(WmiClient& client, const WmiNamespace& row, const std::wstring& system32,
                   hijack_internal::WmiRead& result) {
  auto addWmiProblem = [&](const std::wstring& text) {
    result.problems.emplace_back(row.tag, std::wstring(row.wmiNamespace) + L": " + text);
  };
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = client.connect(row.wmiNamespace, code, locatorFailed);
  if (!session) {
    // A namespace that does not exist holds no bindings, so kWbemInvalidNamespace ends the read
    // without an entry and without a problem.
    if (locatorFailed) {
      addWmiProblem(L"WMI is not available (" + hresultText(code) + L").");
    } else if (code != kWbemInvalidNamespace) {
      addWmiProblem(L"WMI refused to open " + std::wstring(row.wmiNamespace) + L" (" + hresultText(code) + L").");
    }
    return;
  }
  std::unique_ptr<WmiCursor> cursor;
  code = session->queryBindings(cursor);
  if (FAILED(code) || !cursor) {
    addWmiProblem(L"WMI refused the query (" + hresultText(code) + L").");
    return;
  }
  for (int step = 0; step < kMaxBindings; ++step) {
    WmiObject binding;
    bool gotOne = false;
    code = cursor->next(binding, gotOne);
    // Needs its own test: WMI's timed-out status is a success code, which FAILED does not catch.
    if (code == kWbemTimedOut) {
      addWmiProblem(L"WMI did not answer in time.");
      return;
    }
    if (FAILED(code)) {
      addWmiProblem(L"WMI stopped listing (" + hresultText(code) + L").");
      return;
    }
    if (!gotOne) return;
    // The relative path becomes the entry's key, by which Delete finds the binding again; without
    // one there is nothing to address.
    if (binding.relPath.empty()) continue;
    WmiObject consumer;
    WmiObject filter;
    bool skip = false;
    for (const auto& [property, out] : {std::pair<const wchar_t*, WmiObject*>{L"Consumer", &consumer},
                                        std::pair<const wchar_t*, WmiObject*>{L"Filter", &filter}}) {
      const std::wstring path = stripWmiNamespace(propertyText(binding, property));
      if (path.empty()) continue;
      bool readable = false;
      WmiObject object;
      const HRESULT fetched = session->getObject(path, object, readable);
      // An object that is gone stays empty and the binding is still listed. Any other failure
      // drops the binding and reports a problem, so that no half-read entry appears.
      if (SUCCEEDED(fetched)) {
        *out = std::move(object);
      } else if (fetched != kWbemNotFound && fetched != kWbemInvalidClass && fetched != kWbemInvalidObjectPath) {
        addWmiProblem(L"the " + std::wstring(property) + L" of " + binding.relPath + L" could not be read (" +
                      hresultText(fetched) + L").");
        skip = true;
      }
    }
    if (skip) continue;
    std::wstring name = propertyText(consumer, L"Name");
    Entry entry = makeHijackEntry(row.tag, machineScope(false), binding.relPath, name.empty() ? binding.relPath : name,
                                  row.wmiNamespace, L"WMI");
    describeWmiConsumer(system32, entry, consumer, filter);
    entry.flags |= EntryFlag::fixedState;
    // The same test makes wmiSubscriptionAction refuse the delete, so the flag and the action
    // agree.
    if (isWindowsWmiSubscription(consumer, filter)) entry.flags |= EntryFlag::undeletable | EntryFlag::windowsOwn;
    result.entries.push_back(std::move(entry));
  }
}

}  // namespace

const std::vector<WmiNamespace>& wmiNamespaces() {
  static const std::vector<WmiNamespace> rows = {{L"root\\subscription", L"WMI"}, {L"root\\default", L"WMI_Default"}};
  return rows;
}

hijack_internal::WmiRead readWmiSubscriptions(WmiClient& client, const std::wstring& system32) {
  // Declared before any session is opened, so it is released only after the sessions and cursors
  // of both namespaces are gone.
  const std::shared_ptr<void> apartment = client.enterThread();
  hijack_internal::WmiRead result;
  for (const WmiNamespace& row : wmiNamespaces()) readNamespace(client, row, system32, result);
  return result;
}

// Cuts a leading server and namespace, so that full and relative paths compare equal:
// `\\PC\root\default:__EventFilter.Name="A"` becomes `__EventFilter.Name="A"`. In
// `__EventFilter.Name="C:x"` the equals sign comes before the colon, so the path stays whole.
std::wstring stripWmiNamespace(const std::wstring& path) {
  const std::size_t colon = path.find(L':');
  if (colon == std::wstring::npos) return path;
  if (path.find_first_of(L"=\"'") < colon) return path;  // the colon belongs to a key value
  return path.substr(colon + 1);
}

void describeWmiConsumer(const std::wstring& system32, Entry& entry, const WmiObject& consumer, const WmiObject& filter) {
  if (equalsNoCase(consumer.className, L"CommandLineEventConsumer")) {
    std::wstring command = propertyText(consumer, L"CommandLineTemplate");
    // A consumer may name its program without a command line; the executable path then stands in.
    if (trim(command).empty()) command = propertyText(consumer, L"ExecutablePath");
    setEntryCommandAnalysed(entry, command);
  } else if (equalsNoCase(consumer.className, L"ActiveScriptEventConsumer")) {
    // Script consumers run inside this host, so the host is the image and the script file is the
    // payload.
    entry.image = system32 + L"\\wbem\\scrcons.exe";
    entry.flags |= EntryFlag::hostAnalysed;
    const std::wstring scriptFile = propertyText(consumer, L"ScriptFileName");
    if (!trim(scriptFile).empty()) {
      entry.command = scriptFile;
      std::wstring payload = trim(userenv::expandFor(scriptFile, std::wstring()));
      // The size test keeps a lone quote from passing as a pair, where size() - 2 would wrap
      // around.
      if (payload.size() > 1 && payload.front() == L'"' && payload.back() == L'"') {
        payload = trim(payload.substr(1, payload.size() - 2));
      }
      entry.payload = payload;
      entry.flags |= locationFlags(payload, std::wstring());
    } else {
      std::wstring script = propertyText(consumer, L"ScriptText");
      if (script.size() > kMaxScriptText) script = script.substr(0, kMaxScriptText) + L"...";
      entry.command = script;
      entry.flags |= EntryFlag::codeInCommand;
    }
  } else {
    entry.command = L"(" + consumer.className + L")";
  }
  const std::wstring query = trim(propertyText(filter, L"Query"));
  entry.detail = query.empty() ? std::wstring(L"Runs on a WMI event") : L"Runs on the WMI event " + query;
}

// All three must match: one of the names under another class, or with another filter, stays an
// ordinary entry that can be deleted.
bool isWindowsWmiSubscription(const WmiObject& consumer, const WmiObject& filter) {
  return equalsNoCase(consumer.className, L"NTEventLogEventConsumer") &&
         equalsNoCase(propertyText(consumer, L"Name"), L"SCM Event Log Consumer") &&
         equalsNoCase(propertyText(filter, L"Name"), L"SCM Event Log Filter");
}

void scanWmi(Ctx& ctx) {
  std::shared_ptr<WmiJob> job;
  bool busy = false;
  {
    std::lock_guard<std::mutex> slotLock(jobSlotMutex);
    // The job's mutex is taken while the slot is held, so checking and replacing the job are one
    // step and two scans cannot both start a read.
    if (currentJob) {
      std::lock_guard<std::mutex> jobLock(currentJob->mutex);
      busy = !currentJob->done;
    }
    if (!busy) {
      currentJob = std::make_shared<WmiJob>();
      job = currentJob;
    }
  }
  if (busy) {
    reportBoth(ctx, L"still has not answered an earlier read.");
    return;
  }
  std::shared_ptr<WmiClient> client = wmiClient();
  // Captures copies, not ctx, because the thread may still run after this scan has returned.
  ReadFunction read = [client, system32 = ctx.system32Dir] { return readWmiSubscriptions(*client, system32); };
  if (!startDetachedThread([job, read = std::move(read)] { runWmiJob(job, read); })) {
    {
      std::lock_guard<std::mutex> slotLock(jobSlotMutex);
      // A job without a thread would never be done and would make each later scan report it as
      // busy.
      currentJob.reset();
    }
    reportBoth(ctx, L"could not be read (no thread).");
    return;
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  // Waited for in slices, so that a stop is not held up by a slow answer (the job ends by itself).
  const auto deadline = std::chrono::steady_clock::now() + wmiReadWait();
  while (!job->done && !scanStopped() && std::chrono::steady_clock::now() < deadline) {
    // The lock is released during the wait, which lets the worker store its result. With 250 ms
    // left, the waits are at most 100, 100 and 50 ms.
    job->finished.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kStopSlice));
  }
  if (!job->done) {
    // Unlocked before reporting, so that a late worker is not held up.
    lock.unlock();
    reportBoth(ctx, scanStopped() ? L"was not read: the scan stopped." : L"did not answer in time.");
    return;
  }
  for (Entry& entry : job->result.entries) ctx.add(std::move(entry));
  for (const auto& [tag, text] : job->result.problems) {
    Ctx::LocationScope location(ctx, {entryKeyPrefix(Kind::Hijacks, tag)});
    ctx.addProblem(L"WMI", text);
  }
  job->result = hijack_internal::WmiRead();
}

}  // namespace corvantis::autostart
