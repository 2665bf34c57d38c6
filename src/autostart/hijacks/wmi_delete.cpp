// Deleting a WMI subscription: the binding, and its consumer and filter when no other binding uses
// them, after a text backup of all three.
#include "autostart/backup_store.h"
#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/wmi.h"
#include "core/text.h"

namespace corvantis::autostart {

// Reads the whole subscription first, refuses Windows' own, stores the text backup and only then
// deletes the binding. The consumer and filter follow, each only when a walk through the remaining
// bindings finds none that names it. That walk has to come after the binding's own delete, or the
// binding would count as a use. The results of these last deletes are ignored, because without its
// binding the subscription no longer runs.
bool wmiSubscriptionAction(const Entry& entry, const HijackSource& source, std::wstring& message) {
  std::shared_ptr<WmiClient> client = wmiClient();
  const std::shared_ptr<void> apartment = client->enterThread();
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = client->connect(source.wmiNamespace, code, locatorFailed);
  if (!session) {
    message = wmiConnectFailureText(source.wmiNamespace, code, locatorFailed);
    return false;
  }
  WmiSubscription subscription;
  if (!readWmiSubscription(*session, source.wmiNamespace, entry.key, subscription, message)) return false;
  if (isWindowsWmiSubscription(subscription.consumer, subscription.filter)) {
    message = L"This is Windows' own subscription: Corvantis leaves it alone.";
    return false;
  }
  const std::wstring id =
      AutorunBackupStore::saveText(entry, kHijackTextFormat, wmiSubscriptionText(subscription), message);
  if (id.empty()) return false;
  code = session->deleteInstance(entry.key);
  if (FAILED(code)) {
    // The binding was not deleted by this call, so its backup would describe nothing that Delete
    // removed.
    AutorunBackupStore::discard(id);
    message = code == kWbemNotFound ? std::wstring(L"The entry is no longer there.") : wmiErrorText(code);
    return false;
  }
  for (const wchar_t* property : {L"Consumer", L"Filter"}) {
    const std::wstring path = propertyText(subscription.binding, property);
    // Starts as true, so a query that fails keeps the object.
    bool inUse = true;
    if (!path.empty() && queryWmiBindings(*session, property, path, inUse) && !inUse) {
      session->deleteInstance(stripWmiNamespace(path));
    }
  }
  return true;
}

}  // namespace corvantis::autostart
