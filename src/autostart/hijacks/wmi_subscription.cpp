// A WMI subscription as text (the backup of its Delete) and put back from that text; reading one
// subscription and asking whether any binding still uses an object.
#include <cerrno>
#include <climits>
#include <cwchar>
#include <functional>

#include "autostart/hijacks/backup_texts.h"
#include "autostart/hijacks/wmi.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// Turns a WMI subscription into line-based text and back, and puts it into WMI again. The text has
// a header, the namespace and one section per object; the parser refuses any line it does not
// know. A restore checks namespace, entry and classes before it writes, creates the filter and
// consumer first and the binding last, and removes what it created when a later step fails. The
// reading and querying functions also serve Delete, and in doubt they report failure, so that
// nothing is removed on an incomplete answer.
constexpr wchar_t kHeader[] = L"Corvantis WMI subscription 1";
// Reaching this bound in queryWmiBindings counts as no answer, with the object still marked as in
// use.
constexpr int kMaxBindings = 10000;

const wchar_t* const kStandardConsumers[] = {L"ActiveScriptEventConsumer", L"CommandLineEventConsumer",
                                             L"LogFileEventConsumer", L"NTEventLogEventConsumer",
                                             L"SMTPEventConsumer"};

// The codes taken as "there is no such object" rather than as a failed read.
bool isMissingObjectCode(HRESULT code) {
  return code == kWbemNotFound || code == kWbemInvalidClass || code == kWbemInvalidObjectPath;
}

// The consumer or filter the binding names; a missing one stays empty (its binding can still be
// deleted), any other failure is an error.
bool readBoundObject(WmiSession& session, const WmiObject& binding, const wchar_t* property, WmiObject& object) {
  const std::wstring path = stripWmiNamespace(propertyText(binding, property));
  // A binding that names no object counts as read, and the object stays empty.
  if (path.empty()) return true;
  bool readable = false;
  const HRESULT code = session.getObject(path, object, readable);
  if (FAILED(code)) {
    // Clears anything the failed call left behind: a class name here would later give the missing
    // object a section in the backup.
    object = WmiObject();
    return isMissingObjectCode(code);
  }
  return readable;
}

// Compares in one direction: each saved property must exist with the same values, while further
// properties of the existing object are ignored. Class and property names compare without case,
// values exactly.
bool sameObject(const WmiObject& saved, const WmiObject& existing) {
  if (!equalsNoCase(saved.className, existing.className)) return false;
  for (const WmiProperty& property : saved.properties) {
    const WmiProperty* found = nullptr;
    for (const WmiProperty& candidate : existing.properties) {
      if (equalsNoCase(candidate.name, property.name)) {
        found = &candidate;
        break;
      }
    }
    if (found == nullptr || found->values != property.values) return false;
  }
  return true;
}

// The text of a "p" line's CIM type as wcstol reads it; false without a digit or outside 32 bits.
bool readCimType(const std::wstring& field, std::int32_t& type) {
  if (field.empty()) return false;
  wchar_t* end = nullptr;
  // wcstoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  // Read as 64 bits first, so that 3000000000 is refused by the range test below instead of being
  // cut to a wrong type by the cast.
  const long long value = std::wcstoll(field.c_str(), &end, 10);
  if (end == field.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  // wcstoll accepts blanks and a sign but needs a digit after them.
  bool digit = false;
  for (const wchar_t* p = field.c_str(); p != end; ++p) digit = digit || (*p >= L'0' && *p <= L'9');
  if (!digit) return false;
  type = static_cast<std::int32_t>(value);
  return true;
}

using BindingCheck = std::function<bool(const std::wstring& relPath, std::wstring& message)>;

// Builds the instance locally and writes it only with create(), so any failure before that leaves
// WMI unchanged. `created` becomes true only when this call made the object; the caller's undo
// relies on that. The optional check sees the object's path before anything is written and can
// still refuse.
bool putObject(WmiSession& session, const WmiObject& object, bool acceptIdentical, const BindingCheck& check,
               std::wstring& relPath, bool& created, std::wstring& message) {
  created = false;
  std::unique_ptr<WmiNewInstance> instance;
  bool classMissing = false;
  HRESULT code = session.spawnInstance(object.className, instance, classMissing);
  if (classMissing) {
    message = L"WMI does not know the class " + object.className + L" (" + hresultText(code) + L").";
    return false;
  }
  if (FAILED(code) || !instance) {
    // A success code without an instance is reported as E_FAIL, so the message does not quote a
    // success.
    message = wmiErrorText(FAILED(code) ? code : E_FAIL);
    return false;
  }
  for (const WmiProperty& property : object.properties) {
    HRESULT refused = S_OK;
    switch (instance->put(property, refused)) {
      case WmiNewInstance::PutResult::cannotConvert:
        message = L"The saved property " + property.name + L" of " + object.className + L" cannot be put back.";
        return false;
      case WmiNewInstance::PutResult::refused:
        message = L"WMI refused the property " + property.name + L" of " + object.className + L" (" +
                  hresultText(refused) + L").";
        return false;
      case WmiNewInstance::PutResult::done:
        break;
    }
  }
  // Asked for after the puts, because WMI forms an object's path from its key properties.
  relPath = instance->relPath();
  if (check && !check(relPath, message)) return false;
  // Looked up first, because create() alone could not tell an identical object from a different
  // one. Without a path the check is left to create().
  if (!relPath.empty()) {
    WmiObject existing;
    bool readable = false;
    if (SUCCEEDED(session.getObject(relPath, existing, readable))) {
      // `created` stays false here, so a later undo does not delete an object that was there
      // before.
      if (acceptIdentical && readable && sameObject(object, existing)) return true;
      message = L"WMI already holds " + relPath + L": restoring would replace it.";
      return false;
    }
  }
  code = instance->create();
  // Catches an object that the lookup did not find, such as one made between the two calls.
  if (code == kWbemAlreadyExists) {
    message = L"WMI already holds " + (relPath.empty() ? object.className : relPath) + L": restoring would replace it.";
    return false;
  }
  if (FAILED(code)) {
    message = wmiErrorText(code);
    return false;
  }
  created = true;
  return true;
}

}  // namespace

std::wstring wmiConnectFailureText(const std::wstring& wmiNamespace, HRESULT code, bool locatorFailed) {
  if (locatorFailed) return L"WMI is not available (" + hresultText(code) + L").";
  return L"WMI refused to open " + wmiNamespace + L" (" + hresultText(code) + L").";
}

std::wstring wmiErrorText(HRESULT code) {
  // WMI has its own access-denied code beside the general COM one; both get the same text.
  if (code == kWbemAccessDenied || code == E_ACCESSDENIED) return L"Windows refused: access denied.";
  return L"WMI refused (" + hresultText(code) + L").";
}

// Only a missing consumer or filter is tolerated, and it comes back with an empty class name. On
// false the subscription may be partly filled and must not be used.
bool readWmiSubscription(WmiSession& session, const std::wstring& wmiNamespace, const std::wstring& bindingPath,
                         WmiSubscription& subscription, std::wstring& message) {
  subscription = WmiSubscription();
  subscription.wmiNamespace = wmiNamespace;
  bool readable = false;
  const HRESULT code = session.getObject(bindingPath, subscription.binding, readable);
  if (FAILED(code)) {
    message = L"The WMI subscription is gone (" + hresultText(code) + L").";
    return false;
  }
  if (!readable) {
    message = L"The WMI binding could not be read.";
    return false;
  }
  if (!readBoundObject(session, subscription.binding, L"Consumer", subscription.consumer)) {
    message = L"The WMI consumer could not be read.";
    return false;
  }
  if (!readBoundObject(session, subscription.binding, L"Filter", subscription.filter)) {
    message = L"The WMI filter could not be read.";
    return false;
  }
  return true;
}

bool queryWmiBindings(WmiSession& session, const std::wstring& property, const std::wstring& objectPath, bool& inUse) {
  // Only a listing that reaches its end without a match turns this to false. Every early exit
  // leaves it true, so a caller that looks at `inUse` alone still keeps the object.
  inUse = true;
  std::unique_ptr<WmiCursor> cursor;
  if (FAILED(session.queryBindings(cursor)) || !cursor) return false;
  const std::wstring target = stripWmiNamespace(objectPath);
  for (int step = 0; step < kMaxBindings; ++step) {
    WmiObject binding;
    bool gotOne = false;
    const HRESULT code = cursor->next(binding, gotOne);
    // A timeout passes FAILED as a success, yet the rest of the list is unknown, so it counts as
    // no answer.
    if (FAILED(code) || code == kWbemTimedOut) return false;
    if (!gotOne) {
      inUse = false;
      return true;
    }
    // Bindings may hold full or relative paths, so both sides are compared without their
    // namespace.
    if (equalsNoCase(stripWmiNamespace(propertyText(binding, property)), target)) return true;
  }
  return false;
}

// Writes the class line, then one "p" line per property: name, type and each value, parted by
// tabs. A property Name of type 8 with the value A becomes `p`, `Name`, `8`, `A`. Names and values
// are escaped because the parser splits on tabs and line ends.
void appendWmiObjectText(std::wstring& text, const std::wstring& section, const WmiObject& object) {
  text += section + L"\t" + escapeText(object.className) + L"\n";
  for (const WmiProperty& property : object.properties) {
    text += L"p\t" + escapeText(property.name) + L"\t" + std::to_wstring(property.cimType);
    for (const std::wstring& value : property.values) text += L"\t" + escapeText(value);
    text += L"\n";
  }
}

std::wstring wmiSubscriptionText(const WmiSubscription& subscription) {
  std::wstring text = std::wstring(kHeader) + L"\n";
  text += L"namespace\t" + escapeText(subscription.wmiNamespace) + L"\n";
  // A filter or consumer that was gone before the delete has no section.
  if (!subscription.filter.className.empty()) appendWmiObjectText(text, L"filter", subscription.filter);
  if (!subscription.consumer.className.empty()) appendWmiObjectText(text, L"consumer", subscription.consumer);
  // Written without a condition, since the parser refuses a text that has no binding.
  appendWmiObjectText(text, L"binding", subscription.binding);
  return text;
}

bool parseWmiSubscriptionText(const std::wstring& text, WmiSubscription& subscription) {
  subscription = WmiSubscription();
  std::vector<std::wstring> lines = split(text, L'\n');
  for (std::wstring& line : lines) {
    // Lets a text with Windows line ends match the header and keeps the carriage return out of the
    // last field.
    if (!line.empty() && line.back() == L'\r') line.pop_back();
  }
  if (lines.empty() || lines[0] != kHeader) return false;
  bool namespaceRead = false;
  WmiObject* section = nullptr;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    if (lines[l].empty()) continue;
    const std::vector<std::wstring> fields = split(lines[l], L'\t');
    const std::wstring& word = fields[0];
    if (word == L"namespace" && fields.size() == 2) {
      if (!unescapeText(fields[1], subscription.wmiNamespace)) return false;
      namespaceRead = true;
    } else if ((word == L"filter" || word == L"consumer" || word == L"binding") && fields.size() == 2) {
      section = word == L"filter" ? &subscription.filter
                : word == L"consumer" ? &subscription.consumer
                                      : &subscription.binding;
      // A class name that is already set means the section came before, so a second one of the
      // same kind is refused, as is one with an empty class.
      if (!section->className.empty() || !unescapeText(fields[1], section->className) || section->className.empty()) {
        return false;
      }
    } else if (word == L"p" && fields.size() >= 3 && section != nullptr) {
      // Belongs to the section opened last; a "p" line before any section falls through to the
      // refusal below.
      WmiProperty property;
      if (!unescapeText(fields[1], property.name) || property.name.empty() || !readCimType(fields[2], property.cimType)) {
        return false;
      }
      for (std::size_t f = 3; f < fields.size(); ++f) {
        std::wstring value;
        if (!unescapeText(fields[f], value)) return false;
        property.values.push_back(std::move(value));
      }
      // A plain property needs exactly one value, while an array may have none. A line that ends
      // after its type is therefore valid only when the type carries the array flag.
      if ((property.cimType & kCimFlagArray) == 0 && property.values.size() != 1) return false;
      section->properties.push_back(std::move(property));
    } else {
      return false;
    }
  }
  // The filter and consumer may be absent, just as the writer leaves out those that were gone.
  return namespaceRead && !subscription.binding.className.empty();
}

// The standard classes are accepted without asking WMI. Any other class must have __EventConsumer
// among its ancestors, and a failed query counts as no.
bool isRestorableConsumerClass(WmiSession& session, const std::wstring& className) {
  for (const wchar_t* standard : kStandardConsumers) {
    if (equalsNoCase(className, standard)) return true;
  }
  std::vector<std::wstring> ancestors;
  if (FAILED(session.classDerivation(className, ancestors))) return false;
  for (const std::wstring& ancestor : ancestors) {
    if (equalsNoCase(ancestor, L"__EventConsumer")) return true;
  }
  return false;
}

bool putWmiObject(WmiSession& session, const WmiObject& object, bool acceptIdentical, std::wstring& relPath,
                  bool& created, std::wstring& message) {
  return putObject(session, object, acceptIdentical, nullptr, relPath, created, message);
}

bool restoreWmiSubscription(const Entry& entry, const std::wstring& text, std::wstring& message) {
  WmiSubscription subscription;
  if (!parseWmiSubscriptionText(text, subscription)) {
    message = L"The backup is damaged: the WMI subscription cannot be read.";
    return false;
  }
  const WmiNamespace* row = nullptr;
  for (const WmiNamespace& candidate : wmiNamespaces()) {
    // Namespace and tag must fit the same row: a backup naming root\default fits an entry whose
    // source is WMI_Default, but not one whose source is WMI.
    if (equalsNoCase(candidate.wmiNamespace, subscription.wmiNamespace) && entry.source == candidate.tag) {
      row = &candidate;
    }
  }
  if (row == nullptr || entry.kind != Kind::Hijacks) {
    message = L"The backup names a WMI namespace Corvantis does not restore into.";
    return false;
  }
  const wchar_t kOtherClass[] = L"The backup names a WMI class Corvantis does not restore: nothing was restored.";
  // These classes come from the backup text, so they are checked before WMI is contacted. An
  // absent filter is accepted; the binding is required.
  if ((!subscription.filter.className.empty() && !equalsNoCase(subscription.filter.className, L"__EventFilter")) ||
      !equalsNoCase(subscription.binding.className, L"__FilterToConsumerBinding")) {
    message = kOtherClass;
    return false;
  }
  std::shared_ptr<WmiClient> client = wmiClient();
  const std::shared_ptr<void> apartment = client->enterThread();
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = client->connect(row->wmiNamespace, code, locatorFailed);
  if (!session) {
    message = wmiConnectFailureText(row->wmiNamespace, code, locatorFailed);
    return false;
  }
  // Comes after the connection because a class outside the standard list is looked up in WMI.
  if (!subscription.consumer.className.empty() && !isRestorableConsumerClass(*session, subscription.consumer.className)) {
    message = kOtherClass;
    return false;
  }
  std::vector<std::wstring> createdPaths;
  auto undo = [&] {
    // Newest first, and only objects this restore created. Failures are ignored, and the message
    // keeps the reason for the undo.
    for (auto it = createdPaths.rbegin(); it != createdPaths.rend(); ++it) session->deleteInstance(*it);
  };
  std::wstring filterPath;
  std::wstring consumerPath;
  // Both come before the binding, whose check needs the paths they were restored to.
  for (const auto& [object, path] : {std::pair<const WmiObject*, std::wstring*>{&subscription.filter, &filterPath},
                                     std::pair<const WmiObject*, std::wstring*>{&subscription.consumer, &consumerPath}}) {
    if (object->className.empty()) continue;
    bool created = false;
    // An identical object is accepted: Delete leaves a filter or consumer in place when another
    // binding uses it.
    if (!putObject(*session, *object, true, nullptr, *path, created, message)) {
      undo();
      return false;
    }
    if (created && !path->empty()) createdPaths.push_back(*path);
  }
  // The binding must be this entry's and join exactly the filter and consumer just restored.
  const BindingCheck check = [&](const std::wstring& relPath, std::wstring& text) {
    const auto names = [&](const wchar_t* property, const std::wstring& restored) {
      // An empty path means the backup had no such object, or WMI gave it no path, so there is
      // nothing to compare.
      return restored.empty() ||
             equalsNoCase(stripWmiNamespace(propertyText(subscription.binding, property)), restored);
    };
    if (equalsNoCase(relPath, entry.key) && names(L"Filter", filterPath) && names(L"Consumer", consumerPath)) {
      return true;
    }
    text = L"The backup's binding is not this entry's subscription: nothing was restored.";
    return false;
  };
  std::wstring bindingPath;
  bool created = false;
  // Passes false, so a binding that already exists is refused even when identical, and the objects
  // created above are removed again.
  if (!putObject(*session, subscription.binding, false, check, bindingPath, created, message)) {
    undo();
    return false;
  }
  return true;
}

}  // namespace corvantis::autostart
