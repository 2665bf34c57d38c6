// Permanent WMI event subscriptions as hijack entries: reading the bindings of both namespaces,
// describing what their consumers run, deleting a subscription with a text backup, and restoring
// it from that text. Internal to the hijack kind.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "autostart/entry.h"
#include "autostart/hijacks/source.h"
#include "autostart/hijacks/wmi_client.h"

namespace corvantis::autostart {

struct WmiNamespace {
  const wchar_t* wmiNamespace;
  const wchar_t* tag;
};
// root\subscription ("WMI"), then root\default ("WMI_Default").
const std::vector<WmiNamespace>& wmiNamespaces();

namespace hijack_internal {
// What one read produced: the entries, and {tag, text} for every namespace read incompletely.
struct WmiRead {
  std::vector<Entry> entries;
  std::vector<std::pair<std::wstring, std::wstring>> problems;
};
}  // namespace hijack_internal

// The read of both namespaces through the client (runs on the worker thread).
hijack_internal::WmiRead readWmiSubscriptions(WmiClient& client, const std::wstring& system32);

// A full object path made relative to its namespace ("\\HOST\root\x:Class.Key=..." -> "Class.Key=...").
std::wstring stripWmiNamespace(const std::wstring& path);
// Command, image, payload, detail and flags from the consumer and the filter.
void describeWmiConsumer(const std::wstring& system32, Entry& entry, const WmiObject& consumer, const WmiObject& filter);
// The subscription Windows itself installs (the SCM event log consumer and filter).
bool isWindowsWmiSubscription(const WmiObject& consumer, const WmiObject& filter);

// One subscription as text. A filter or consumer that was already gone has an empty class name.
struct WmiSubscription {
  std::wstring wmiNamespace;
  WmiObject filter;
  WmiObject consumer;
  WmiObject binding;
};

// Delete (the only action a subscription offers), with a text backup first.
bool wmiSubscriptionAction(const Entry& entry, const HijackSource& source, std::wstring& message);
bool readWmiSubscription(WmiSession& session, const std::wstring& wmiNamespace, const std::wstring& bindingPath,
                         WmiSubscription& subscription, std::wstring& message);
// Whether any binding still uses the object (reference property "Consumer" or "Filter"); false
// when WMI could not answer.
bool queryWmiBindings(WmiSession& session, const std::wstring& property, const std::wstring& objectPath, bool& inUse);
std::wstring wmiErrorText(HRESULT code);
// "WMI is not available (...)." or "WMI refused to open <namespace> (...).".
std::wstring wmiConnectFailureText(const std::wstring& wmiNamespace, HRESULT code, bool locatorFailed);

std::wstring wmiSubscriptionText(const WmiSubscription& subscription);
void appendWmiObjectText(std::wstring& text, const std::wstring& section, const WmiObject& object);
bool parseWmiSubscriptionText(const std::wstring& text, WmiSubscription& subscription);

// Puts a subscription back from its backup text; refuses classes outside the subscription classes
// and a binding that is not the entry's.
bool restoreWmiSubscription(const Entry& entry, const std::wstring& text, std::wstring& message);
bool putWmiObject(WmiSession& session, const WmiObject& object, bool acceptIdentical, std::wstring& relPath,
                  bool& created, std::wstring& message);
// The classes a restore may create in each role.
bool isRestorableConsumerClass(WmiSession& session, const std::wstring& className);

}  // namespace corvantis::autostart
