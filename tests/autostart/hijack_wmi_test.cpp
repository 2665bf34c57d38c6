// Permanent WMI subscriptions as hijack entries: the read on its worker with the in-memory WMI,
// the consumer descriptions, the backup text and the restore; the COM client's value conversions.
#include "autostart/hijacks/wmi.h"

#include <gtest/gtest.h>

#include <thread>

#include "autostart/hijacks/scanners.h"
#include "autostart/hijacks/wmi_com.h"
#include "core/com_ptr.h"
#include "fake_wmi.h"
#include "hijack_fixture.h"

namespace corvantis::autostart {
namespace {

using test::FakeWmi;
using test::HijackRegistryTest;
using test::ScopedFakeWmi;

// Entries read from the first namespace carry the source tag WMI, those from the second
// WMI_Default. The read visits them in this order, and the index checks below depend on it.
const wchar_t kSub[] = L"root\\subscription";
const wchar_t kDefault[] = L"root\\default";

// Adds to the registry fixture a ready-made subscription and the entry a restore starts from. The
// fake WMI is not part of the fixture: each test that needs one creates its own ScopedFakeWmi, so
// errors and objects do not carry over.
class HijackWmiTest : public HijackRegistryTest {
 protected:
  // A command-line subscription in root\subscription; returns the binding's path.
  std::wstring addCommandLine(FakeWmi& wmi, const std::wstring& name, const std::wstring& command) {
    // The consumer and the filter come first because the binding is made from their two paths.
    const std::wstring consumer = wmi.addConsumer(kSub, L"CommandLineEventConsumer", name,
                                                  {FakeWmi::text(L"CommandLineTemplate", command)});
    // The blanks around the query are intended: the read test expects the detail text without
    // them. The filter's name is derived from the consumer's, so for "Back" the restore test can
    // spell the path as __EventFilter.Name="Back filter".
    const std::wstring filter = wmi.addFilter(kSub, name + L" filter", L" SELECT * FROM __InstanceModificationEvent ");
    return wmi.addBinding(kSub, consumer, filter);
  }
  // Fills only what identifies a subscription for a restore: the tag, which must fit the namespace
  // in the backup text, and the key, which must be the path of the saved binding.
  Entry wmiEntry(const std::wstring& bindingPath, const std::wstring& tag = L"WMI") {
    Entry entry;
    entry.kind = Kind::Hijacks;
    entry.source = tag;
    entry.key = bindingPath;
    return entry;
  }
};

TEST(HijackWmiText, StripNamespace) {
  struct Case {
    const wchar_t* path;
    const wchar_t* stripped;
  };
  // Only a colon that ends a namespace prefix may cut the path. A colon inside a quoted key value,
  // in single or double quotes, belongs to the name: cutting "a:b" there would give a path to no
  // object. Paths without a prefix come back unchanged, the empty one too.
  const Case cases[] = {
      {L"\\\\HOST\\root\\subscription:__EventFilter.Name=\"f\"", L"__EventFilter.Name=\"f\""},
      {L"__EventFilter.Name=\"a:b\"", L"__EventFilter.Name=\"a:b\""},
      {L"Class.Key='x:y'", L"Class.Key='x:y'"},
      {L"NoColon", L"NoColon"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripWmiNamespace(c.path), c.stripped) << c.path;
}

TEST_F(HijackWmiTest, ReadListsBindingsOfBothNamespaces) {
  ScopedFakeWmi fake;
  FakeWmi& wmi = *fake.wmi;
  const std::wstring first = addCommandLine(wmi, L"Updater", L"C:\\u\\up.exe /s");
  // Windows' own subscription.
  const std::wstring scmConsumer = wmi.addConsumer(kSub, L"NTEventLogEventConsumer", L"SCM Event Log Consumer", {});
  // The lower-case name is deliberate: Windows' own filter has to be recognised whatever the case
  // of its name.
  const std::wstring scmFilter = wmi.addFilter(kSub, L"scm event log filter", L"SELECT * FROM MSFT_SCMEvent");
  const std::wstring scm = wmi.addBinding(kSub, scmConsumer, scmFilter);
  // A binding whose consumer is gone is still listed.
  const std::wstring orphanFilter = wmi.addFilter(kSub, L"lonely", L"");
  const std::wstring orphan =
      wmi.addBinding(kSub, L"CommandLineEventConsumer.Name=\"gone\"", orphanFilter);
  // One in root\default.
  const std::wstring script = wmi.addConsumer(kDefault, L"ActiveScriptEventConsumer", L"Script",
                                              {FakeWmi::text(L"ScriptFileName", L"\"%SystemRoot%\\s.vbs\"")});
  const std::wstring defaultBinding = wmi.addBinding(kDefault, script, wmi.addFilter(kDefault, L"f", L"q"));
  const hijack_internal::WmiRead read = readWmiSubscriptions(wmi, ctx().system32Dir);
  EXPECT_TRUE(read.problems.empty());
  // Three bindings from root\subscription in the order they were added, then the one from
  // root\default. It is an ASSERT because the lines below index into the list.
  ASSERT_EQ(read.entries.size(), 4u);
  const Entry& updater = read.entries[0];
  EXPECT_EQ(updater.source, L"WMI");
  EXPECT_EQ(updater.key, first);
  EXPECT_EQ(updater.name, L"Updater");
  EXPECT_EQ(updater.user, L"Machine");
  EXPECT_EQ(updater.location, kSub);
  EXPECT_EQ(updater.group, L"WMI");
  EXPECT_EQ(updater.command, L"C:\\u\\up.exe /s");
  // The image is the program alone: the argument /s stays in the command and is cut off here.
  EXPECT_EQ(updater.image, L"C:\\u\\up.exe");
  EXPECT_EQ(updater.detail, L"Runs on the WMI event SELECT * FROM __InstanceModificationEvent");
  // The mask 0x1c looks at three flag bits and ignores the others. An ordinary subscription has
  // just 0x4 of them, while Windows' own pair below has all three.
  EXPECT_EQ(updater.flags & 0x1c, 0x4u);
  EXPECT_EQ(read.entries[1].key, scm);
  EXPECT_EQ(read.entries[1].flags & 0x1c, 0x1cu);
  EXPECT_EQ(read.entries[2].key, orphan);
  // Without a consumer there is no name to show, so the binding's path takes its place. The
  // command is normally the class name in parentheses for a consumer that is not described
  // further; with no class that leaves "()". The filter's empty query gives the general detail
  // text.
  EXPECT_EQ(read.entries[2].name, orphan);
  EXPECT_EQ(read.entries[2].command, L"()");
  EXPECT_EQ(read.entries[2].detail, L"Runs on a WMI event");
  const Entry& scriptEntry = read.entries[3];
  EXPECT_EQ(scriptEntry.source, L"WMI_Default");
  EXPECT_EQ(scriptEntry.key, defaultBinding);
  // The command keeps the stored text with its quotes and variable. The payload is the usable path
  // made from it: quotes removed and %SystemRoot% expanded.
  EXPECT_EQ(scriptEntry.command, L"\"%SystemRoot%\\s.vbs\"");
  EXPECT_EQ(scriptEntry.payload, windowsFolder() + L"\\s.vbs");
  // A script consumer names no program of its own. The image is therefore the script host, built
  // from the system folder that was passed in, and the script file goes into the payload.
  EXPECT_EQ(scriptEntry.image, ctx().system32Dir + L"\\wbem\\scrcons.exe");
  EXPECT_EQ(scriptEntry.flags & 0x300, 0x300u);  // a host with its payload, and the payload is missing
}

TEST_F(HijackWmiTest, ConsumerDescriptions) {
  Entry entry;
  WmiObject consumer{L"CommandLineEventConsumer",
                     {FakeWmi::text(L"CommandLineTemplate", L"   "), FakeWmi::text(L"ExecutablePath", L"C:\\x\\run.exe")},
                     {}};
  // A template of blanks counts as empty, so the description falls back to ExecutablePath. The
  // filter is an empty object here, which the description has to accept.
  describeWmiConsumer(L"C:\\W\\System32", entry, consumer, WmiObject());
  EXPECT_EQ(entry.command, L"C:\\x\\run.exe");
  Entry script;
  WmiObject inline_{L"ActiveScriptEventConsumer", {FakeWmi::text(L"ScriptText", std::wstring(5000, L'x'))}, {}};
  describeWmiConsumer(L"C:\\W\\System32", script, inline_, WmiObject());
  // Long script text is cut to 4096 characters and gets three dots: 5000 characters become 4096 +
  // 3 = 4099.
  EXPECT_EQ(script.command.size(), 4099u);
  EXPECT_EQ(script.command.substr(4096), L"...");
  EXPECT_EQ(script.flags & 0x220, 0x220u);
  EXPECT_EQ(script.image, L"C:\\W\\System32\\wbem\\scrcons.exe");
  Entry other;
  describeWmiConsumer(L"C:\\W\\System32", other, WmiObject{L"LogFileEventConsumer", {}, {}}, WmiObject());
  // A consumer class without a description of its own is shown by its class name in parentheses,
  // and no image is claimed for it.
  EXPECT_EQ(other.command, L"(LogFileEventConsumer)");
  EXPECT_TRUE(other.image.empty());
  // Class, property name and both object names are compared without regard to case.
  EXPECT_TRUE(isWindowsWmiSubscription(WmiObject{L"nteventlogeventconsumer", {FakeWmi::text(L"name", L"SCM EVENT LOG CONSUMER")}, {}},
                                       WmiObject{L"__EventFilter", {FakeWmi::text(L"Name", L"SCM Event Log Filter")}, {}}));
  // The two names alone are not enough. A command-line consumer that bears the name of Windows'
  // own must still be listed as an ordinary one, so the consumer's class has to match as well.
  EXPECT_FALSE(isWindowsWmiSubscription(WmiObject{L"CommandLineEventConsumer", {FakeWmi::text(L"Name", L"SCM Event Log Consumer")}, {}},
                                        WmiObject{L"__EventFilter", {FakeWmi::text(L"Name", L"SCM Event Log Filter")}, {}}));
}

TEST_F(HijackWmiTest, ReadProblemsMarkOnlyTheirNamespace) {
  ScopedFakeWmi fake;
  FakeWmi& wmi = *fake.wmi;
  const std::wstring listed = addCommandLine(wmi, L"Listed", L"a.exe");
  const std::wstring hidden = addCommandLine(wmi, L"Hidden", L"b.exe");
  FakeWmi::Errors errors;
  // The fake looks up object paths and namespaces in lower case, hence toLower on both keys. The
  // first error hits one consumer, the second the whole of root\default.
  errors.get[toLower(L"CommandLineEventConsumer.Name=\"Hidden\"")] = kWbemAccessDenied;
  errors.connect[toLower(kDefault)] = kWbemAccessDenied;
  wmi.setErrors(errors);
  scanWmi(ctx());
  // The unreadable consumer costs only its own subscription. The binding listed before it stays.
  ASSERT_EQ(ctx().entries.size(), 1u);
  EXPECT_EQ(ctx().entries[0].key, listed);
  // The problems are joined into one text with a blank between them, and each names its namespace.
  // A refused consumer is reported with the path of its binding, so the user can tell which
  // subscription is absent from the list.
  EXPECT_EQ(ctx().error,
            L"WMI: root\\subscription: the Consumer of " + hidden + L" could not be read (0x80041003). "
            L"WMI: root\\default: WMI refused to open root\\default (0x80041003).");
  // A namespace is marked unread under its lower-cased tag as soon as it has a problem, even if it
  // also gave entries, as root\subscription did here. An entry absent from such a list cannot be
  // taken as deleted.
  EXPECT_EQ(ctx().unread, (std::vector<std::wstring>{L"4|wmi|", L"4|wmi_default|"}));

  struct Case {
    FakeWmi::Errors errors;
    const wchar_t* text;
  };
  FakeWmi::Errors locator;
  locator.locatorFails = true;
  FakeWmi::Errors query;
  query.query = static_cast<HRESULT>(0x80041017);
  FakeWmi::Errors timeout;
  // Steps are counted from zero: failing at 0 means that no binding was delivered, failing at 1
  // that one was. The time-out has its own wording without a code, while other codes are shown in
  // the text.
  timeout.nextFailsAt = 0;
  timeout.nextCode = kWbemTimedOut;
  FakeWmi::Errors stopped;
  stopped.nextFailsAt = 1;
  stopped.nextCode = static_cast<HRESULT>(0x80041001);
  const Case cases[] = {
      {locator, L"root\\subscription: WMI is not available (0x80040154)."},
      {query, L"root\\subscription: WMI refused the query (0x80041017)."},
      {timeout, L"root\\subscription: WMI did not answer in time."},
      {stopped, L"root\\subscription: WMI stopped listing (0x80041001)."},
  };
  // These errors name no namespace, so root\default may report them too. Only the first problem,
  // which comes from root\subscription, is compared.
  for (const Case& c : cases) {
    wmi.setErrors(c.errors);
    const hijack_internal::WmiRead read = readWmiSubscriptions(wmi, L"C:\\W\\System32");
    ASSERT_FALSE(read.problems.empty());
    EXPECT_EQ(read.problems[0].first, L"WMI");
    EXPECT_EQ(read.problems[0].second, c.text);
  }
  // The errors of the last case are still set. Step 0 delivered one binding before the failure,
  // and a listing that breaks off keeps what it already has.
  EXPECT_EQ(readWmiSubscriptions(wmi, L"C:\\W\\System32").entries.size(), 1u);  // the listing stopped at step 1
}

TEST_F(HijackWmiTest, MissingNamespaceIsNoProblem) {
  ScopedFakeWmi fake;
  fake.wmi->removeNamespace(kDefault);
  fake.wmi->removeNamespace(kSub);
  scanWmi(ctx());
  // Not every system has both namespaces. A missing one holds no subscriptions, so the scan still
  // counts as complete, unlike one that refuses the connection.
  EXPECT_TRUE(ctx().complete);
  EXPECT_TRUE(ctx().entries.empty());
}

TEST_F(HijackWmiTest, HangingReadTimesOutAndIsNotStartedTwice) {
  // The short wait makes the scan give up after a tenth of a second instead of holding up the
  // test.
  ScopedFakeWmi fake(std::chrono::milliseconds(100));
  addCommandLine(*fake.wmi, L"Late", L"late.exe");
  // The hold has to be set before the scan. The read then blocks on its worker until release(),
  // while the scan itself goes on.
  fake.wmi->hold();
  scanWmi(ctx());
  // Nothing came back from the worker, so the text names no namespace and both tags are marked
  // unread.
  EXPECT_EQ(ctx().error, L"WMI: did not answer in time.");
  EXPECT_EQ(ctx().unread, (std::vector<std::wstring>{L"4|wmi|", L"4|wmi_default|"}));
  {
    // A separate context stands for a later scan. It must report the pending read and not start
    // another, or each scan against a hanging WMI would leave one more blocked thread behind.
    Ctx second;
    scanWmi(second);
    EXPECT_EQ(second.error, L"WMI: still has not answered an earlier read.");
    EXPECT_TRUE(second.entries.empty());
  }
  // On a busy machine the read's thread may start only after both scans gave up on it: what counts
  // is that one read began.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake.wmi->reads() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // reads() counts namespaces, not scans. The held read has begun its first namespace and cannot
  // reach the second, so 1 means that exactly one read was started.
  EXPECT_EQ(fake.wmi->reads(), 1);
  fake.wmi->release();
  // The late result is never used: the first scan after the read ended starts a new one, given the
  // time a busy machine may need.
  setWmiReadWait(std::chrono::seconds(30));
  bool readAgain = false;
  // Shares its deadline with the loop above, so both together wait about 30 seconds at most.
  while (!readAgain && std::chrono::steady_clock::now() < until) {
    Ctx next;
    scanWmi(next);
    // After release() the worker still needs a moment to finish, and until then a scan gives this
    // same answer. The loop tries again with a fresh context, so no error of an earlier round is
    // left in it.
    if (next.error.find(L"still has not answered") != std::wstring::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    readAgain = true;
    EXPECT_TRUE(next.complete);
    ASSERT_EQ(next.entries.size(), 1u);
    EXPECT_EQ(next.entries[0].name, L"Late");
  }
  // Without this check the test would pass when the loop ran out of time, as the checks inside it
  // would never have run.
  EXPECT_TRUE(readAgain) << "no scan read again after the late read ended";
  EXPECT_EQ(fake.wmi->reads(), 4);  // both namespaces of the late read, then of the new one
}

TEST_F(HijackWmiTest, ReadThatThrowsReportsBothNamespaces) {
  ScopedFakeWmi fake;
  FakeWmi::Errors errors;
  // The exception is thrown on the worker thread. It has to be caught there: an exception that
  // leaves a thread's function ends the whole process.
  errors.throwOnConnect = true;
  fake.wmi->setErrors(errors);
  scanWmi(ctx());
  EXPECT_EQ(ctx().error, L"WMI: WMI: the read stopped with an error.");
  // The exception ends the read as a whole, so the second namespace is unread as well, although
  // the first connection already failed.
  EXPECT_EQ(ctx().unread, (std::vector<std::wstring>{L"4|wmi|", L"4|wmi_default|"}));
}

TEST(HijackWmiText, SubscriptionTextRoundTrip) {
  WmiSubscription subscription;
  subscription.wmiNamespace = kSub;
  // The value holds the four characters the format must escape: tab separates fields, newline and
  // carriage return could break the line, and the backslash starts an escape.
  subscription.filter = {L"__EventFilter", {FakeWmi::text(L"Query", L"a\tb\nc\\d\r")}, {}};
  // Covers both array shapes. The array flag is 8192, so 8 | kCimFlagArray is the 8200 of the
  // second property and of the text checked below.
  subscription.consumer = {L"CommandLineEventConsumer", {{L"Empty", 8 | kCimFlagArray, {}}, {L"List", 8200, {L"x", L"y"}}}, {}};
  // A negative type has to survive too: the type is written and read back as a signed number.
  subscription.binding = {L"__FilterToConsumerBinding", {FakeWmi::reference(L"Filter", L"f"), {L"N", -5, {L"1"}}}, {}};
  const std::wstring text = wmiSubscriptionText(subscription);
  // An empty array ends right after its type, with no tab. A tab there would begin a value, and
  // the array would come back with one empty text.
  EXPECT_NE(text.find(L"\np\tEmpty\t8200\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"p\tQuery\t8\ta\\tb\\nc\\\\d\\r\n"), std::wstring::npos);
  EXPECT_EQ(text.back(), L'\n');
  WmiSubscription back;
  ASSERT_TRUE(parseWmiSubscriptionText(text, back));
  EXPECT_EQ(back.wmiNamespace, kSub);
  EXPECT_EQ(back.filter.properties, subscription.filter.properties);
  EXPECT_EQ(back.consumer.properties, subscription.consumer.properties);
  EXPECT_EQ(back.binding.properties, subscription.binding.properties);
  // A consumer that was already gone has no section and still parses.
  WmiSubscription orphan = subscription;
  orphan.consumer = WmiObject();
  // The target still holds the consumer of the first parse. The empty class name afterwards shows
  // that parsing also clears what the new text does not contain.
  ASSERT_TRUE(parseWmiSubscriptionText(wmiSubscriptionText(orphan), back));
  EXPECT_TRUE(back.consumer.className.empty());
  // Escaped as written: the namespace's backslash is doubled.
  const std::wstring header = L"Corvantis WMI subscription 1\nnamespace\troot\\\\subscription\n";
  // The smallest text that parses: the header, the namespace and a binding with just its class
  // name. Filter and consumer sections are optional.
  EXPECT_TRUE(parseWmiSubscriptionText(header + L"binding\t__FilterToConsumerBinding\n", back));
  // Each text breaks one rule. The first fails on its lower-case c, since the heading is compared
  // exactly. The last has the escape \q, which the writer does not produce; an unknown escape is
  // refused instead of being taken literally.
  const std::wstring bad[] = {
      L"corvantis WMI subscription 1\nnamespace\tx\nbinding\tB\n",
      header + L"filter\tF\n",                              // no binding section
      header + L"binding\tB\np\tName\t8\ta\tb\n",            // a scalar with two values
      header + L"binding\tB\np\tName\tx\ta\n",               // no digit in the type
      header + L"binding\tB\np\tName\t99999999999\ta\n",     // outside 32 bits
      header + L"p\tName\t8\ta\nbinding\tB\n",               // a property before any section
      header + L"binding\tB\nbinding\tC\n",                  // a section twice
      header + L"binding\t\n",                               // an empty class name
      header + L"binding\tB\nother\tx\n",
      L"Corvantis WMI subscription 1\nbinding\tB\n",           // no namespace
      header + L"binding\tbad\\q\n",
  };
  for (const std::wstring& text : bad) EXPECT_FALSE(parseWmiSubscriptionText(text, back)) << text;
}

TEST_F(HijackWmiTest, RestoreCreatesWhatIsMissingAndChecksTheBinding) {
  ScopedFakeWmi fake;
  FakeWmi& wmi = *fake.wmi;
  const std::wstring binding = addCommandLine(wmi, L"Back", L"back.exe");
  std::unique_ptr<WmiSession> session;
  HRESULT code = S_OK;
  bool locatorFailed = false;
  session = wmi.connect(kSub, code, locatorFailed);
  WmiSubscription subscription;
  std::wstring message;
  // The backup text has to be taken while all three objects still exist, as reading the
  // subscription follows the binding to its filter and consumer.
  ASSERT_TRUE(readWmiSubscription(*session, kSub, binding, subscription, message)) << message;
  const std::wstring text = wmiSubscriptionText(subscription);
  // Everything gone: all three come back.
  ASSERT_EQ(session->deleteInstance(binding), S_OK);
  ASSERT_EQ(session->deleteInstance(L"CommandLineEventConsumer.Name=\"Back\""), S_OK);
  ASSERT_EQ(session->deleteInstance(L"__EventFilter.Name=\"Back filter\""), S_OK);
  // The restore takes no session: it reaches the same objects through the client that the scoped
  // fake has installed.
  EXPECT_TRUE(restoreWmiSubscription(wmiEntry(binding), text, message)) << message;
  EXPECT_EQ(wmi.count(kSub), 3u);
  // The binding is there again: refused.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), text, message));
  EXPECT_EQ(message, L"WMI already holds " + binding + L": restoring would replace it.");
  EXPECT_EQ(wmi.count(kSub), 3u);  // the identical filter and consumer were accepted, not deleted
  // A created filter is deleted again when the binding fails.
  ASSERT_EQ(session->deleteInstance(L"__EventFilter.Name=\"Back filter\""), S_OK);
  // Only the filter is missing now, while the binding still exists. The restore can create the
  // filter but not the binding, and has to take its own filter away again.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), text, message));
  EXPECT_FALSE(wmi.holds(kSub, L"__EventFilter.Name=\"Back filter\""));
  // A different object with the same keys is never replaced.
  ASSERT_EQ(session->deleteInstance(binding), S_OK);
  // The same name gives the same path, but the query differs. An identical object is accepted as
  // already restored; this one belongs to someone else and would be lost if it were overwritten.
  wmi.addFilter(kSub, L"Back filter", L"SELECT other");
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), text, message));
  EXPECT_EQ(message, L"WMI already holds __EventFilter.Name=\"Back filter\": restoring would replace it.");
}

TEST_F(HijackWmiTest, RestoreRefusesForeignClassesNamespacesAndBindings) {
  ScopedFakeWmi fake;
  FakeWmi& wmi = *fake.wmi;
  const std::wstring binding = addCommandLine(wmi, L"Mine", L"m.exe");
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = wmi.connect(kSub, code, locatorFailed);
  WmiSubscription subscription;
  std::wstring message;
  ASSERT_TRUE(readWmiSubscription(*session, kSub, binding, subscription, message));
  // Only the binding goes. The filter and the consumer stay, which is why the count further down
  // is 2 after the refused restores.
  ASSERT_EQ(session->deleteInstance(binding), S_OK);
  const std::wstring text = wmiSubscriptionText(subscription);

  // The text is for root\subscription but the entry's tag stands for root\default. The two must
  // agree, or a backup could write into a namespace its entry does not belong to.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding, L"WMI_Default"), text, message));
  EXPECT_EQ(message, L"The backup names a WMI namespace Corvantis does not restore into.");
  // A heading without namespace and binding does not parse, so the restore stops before any of its
  // content is used.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), L"Corvantis WMI subscription 1\n", message));
  EXPECT_EQ(message, L"The backup is damaged: the WMI subscription cannot be read.");
  // Any class outside the subscription classes is refused before WMI is touched.
  WmiSubscription foreign = subscription;
  foreign.filter.className = L"Win32_Process";
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), wmiSubscriptionText(foreign), message));
  EXPECT_EQ(message, L"The backup names a WMI class Corvantis does not restore: nothing was restored.");
  foreign = subscription;
  foreign.consumer.className = L"Win32_Service";
  // Lists the base classes, nearest first. None of them is __EventConsumer, so the class is known
  // to WMI and still refused.
  wmi.setDerivation(L"Win32_Service", {L"Win32_BaseService", L"CIM_Service"});
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), wmiSubscriptionText(foreign), message));
  EXPECT_EQ(message, L"The backup names a WMI class Corvantis does not restore: nothing was restored.");
  // A consumer class derived from __EventConsumer is fine.
  wmi.setDerivation(L"MyConsumer", {L"__EventConsumer", L"__IndicationRelated", L"__SystemClass"});
  EXPECT_TRUE(isRestorableConsumerClass(*session, L"MyConsumer"));
  // The test sets no derivation for this class or for Unknown. The standard consumer is accepted
  // in any case of its letters; a class about which nothing is known is refused.
  EXPECT_TRUE(isRestorableConsumerClass(*session, L"smtpEventConsumer"));
  EXPECT_FALSE(isRestorableConsumerClass(*session, L"Win32_Service"));
  EXPECT_FALSE(isRestorableConsumerClass(*session, L"Unknown"));
  WmiSubscription wrongBinding = subscription;
  // The text is intact, but the entry's key names another binding. The restore must bring back the
  // subscription the user chose, not whichever one the text holds.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(L"__FilterToConsumerBinding.Other"), text, message));
  EXPECT_EQ(message, L"The backup's binding is not this entry's subscription: nothing was restored.");
  EXPECT_EQ(wmi.count(kSub), 2u);  // nothing created stays
  // A binding that joins other objects than the restored ones is refused too.
  wrongBinding.binding.properties[1].values[0] = L"\\\\HOST\\root\\subscription:__EventFilter.Name=\"Other\"";
  // The entry's key still fits the names of the saved filter and consumer; only the reference
  // inside the binding was changed. So the references are checked as well, not just the sections'
  // own names.
  EXPECT_FALSE(restoreWmiSubscription(wmiEntry(binding), wmiSubscriptionText(wrongBinding), message));
  EXPECT_EQ(message, L"The backup's binding is not this entry's subscription: nothing was restored.");
  // The unchanged text still restores. The refusals above therefore came from the altered parts
  // and left nothing behind that blocks a restore.
  EXPECT_TRUE(restoreWmiSubscription(wmiEntry(binding), text, message)) << message;
}

TEST_F(HijackWmiTest, PutObjectReportsEachRefusal) {
  ScopedFakeWmi fake;
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = fake.wmi->connect(kSub, code, locatorFailed);
  std::wstring relPath;
  bool created = false;
  std::wstring message;
  EXPECT_FALSE(putWmiObject(*session, WmiObject{L"NoSuchClass", {}, {}}, true, relPath, created, message));
  EXPECT_EQ(message, L"WMI does not know the class NoSuchClass (0x80041010).");
  // An embedded object has no text form from which it could be rebuilt. Leaving the property out
  // silently would restore a different object, so the whole object is refused.
  EXPECT_FALSE(putWmiObject(*session, WmiObject{L"__EventFilter", {{L"Embedded", kCimObject, {L"x"}}}, {}}, true,
                            relPath, created, message));
  EXPECT_EQ(message, L"The saved property Embedded of __EventFilter cannot be put back.");
  FakeWmi::Errors errors;
  // Both errors are set at once, and the order of the steps decides which one shows. The object
  // with Query fails while its properties are set; the one with only Name gets past that and fails
  // on creation.
  errors.putProperty[L"Query"] = static_cast<HRESULT>(0x80041005);
  errors.create[L"__eventfilter"] = kWbemAccessDenied;
  fake.wmi->setErrors(errors);
  EXPECT_FALSE(putWmiObject(*session, WmiObject{L"__EventFilter", {FakeWmi::text(L"Query", L"q")}, {}}, true, relPath,
                            created, message));
  EXPECT_EQ(message, L"WMI refused the property Query of __EventFilter (0x80041005).");
  EXPECT_FALSE(putWmiObject(*session, WmiObject{L"__EventFilter", {FakeWmi::text(L"Name", L"n")}, {}}, true, relPath,
                            created, message));
  EXPECT_EQ(message, L"Windows refused: access denied.");
  // The flag stays false after a refusal, so there is no new object to delete again.
  EXPECT_FALSE(created);
  // COM's access-denied code and WMI's own give the same plain sentence. Other codes are shown as
  // numbers.
  EXPECT_EQ(wmiErrorText(E_ACCESSDENIED), L"Windows refused: access denied.");
  EXPECT_EQ(wmiErrorText(static_cast<HRESULT>(0x80041001)), L"WMI refused (0x80041001).");
}

TEST_F(HijackWmiTest, BindingsInUse) {
  ScopedFakeWmi fake;
  FakeWmi& wmi = *fake.wmi;
  const std::wstring consumer = wmi.addConsumer(kSub, L"CommandLineEventConsumer", L"Shared", {});
  const std::wstring filter = wmi.addFilter(kSub, L"F", L"q");
  wmi.addBinding(kSub, consumer, filter);
  HRESULT code = S_OK;
  bool locatorFailed = false;
  std::unique_ptr<WmiSession> session = wmi.connect(kSub, code, locatorFailed);
  bool inUse = false;
  // The path has a host and namespace in front, while the binding holds it without. Both name the
  // same object, so the prefix must not hide the match.
  EXPECT_TRUE(queryWmiBindings(*session, L"Consumer", L"\\\\X\\root\\subscription:" + consumer, inUse));
  EXPECT_TRUE(inUse);
  // The return value says whether the query worked, inUse what it found. This call succeeds and
  // sets inUse back to false.
  EXPECT_TRUE(queryWmiBindings(*session, L"Filter", L"__EventFilter.Name=\"Other\"", inUse));
  EXPECT_FALSE(inUse);
  FakeWmi::Errors errors;
  errors.query = static_cast<HRESULT>(0x80041001);
  wmi.setErrors(errors);
  EXPECT_FALSE(queryWmiBindings(*session, L"Filter", filter, inUse));
  // inUse was false before the call, so the failed query itself set it to true. When it is unknown
  // whether another binding needs an object, it counts as used and is not deleted.
  EXPECT_TRUE(inUse);
}

TEST(HijackWmiVariants, TextsAndBack) {
  struct Case {
    std::int32_t cimType;
    std::vector<std::wstring> values;
    VARTYPE type;
  };
  // Type 21 travels as a string: 18446744073709551615 is 2^64 - 1, more than a signed 64-bit
  // number can hold. The text -1 for VT_BOOL is how a VARIANT stores true. An empty array keeps
  // its array type and does not turn into an empty value.
  const Case cases[] = {
      {8, {L"text"}, VT_BSTR},
      {19, {L"4000000"}, VT_I4},
      {2, {L"-12"}, VT_I2},
      {11, {L"-1"}, VT_BOOL},
      {17, {L"200"}, VT_UI1},
      {5, {L"2.5"}, VT_R8},
      {21, {L"18446744073709551615"}, VT_BSTR},
      {8 | kCimFlagArray, {L"a", L"b"}, static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)},
      {3 | kCimFlagArray, {L"1", L"-2"}, static_cast<VARTYPE>(VT_ARRAY | VT_I4)},
      {8 | kCimFlagArray, {}, static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)},
  };
  // Goes from text to VARIANT and back. The texts must be identical, since a backup stores texts
  // and a restored object is compared with them.
  for (const Case& c : cases) {
    Variant value;
    ASSERT_TRUE(propertyVariant(WmiProperty{L"p", c.cimType, c.values}, value.get())) << c.cimType;
    EXPECT_EQ(value.get().vt, c.type);
    std::vector<std::wstring> texts;
    ASSERT_TRUE(variantTexts(value.get(), texts));
    EXPECT_EQ(texts, c.values) << c.cimType;
  }
  Variant value;
  EXPECT_FALSE(propertyVariant(WmiProperty{L"p", kCimObject, {L"x"}}, value.get()));
  // A type without the array flag takes exactly one value. In the array further down one bad
  // element refuses all of it, so no shortened array is written.
  EXPECT_FALSE(propertyVariant(WmiProperty{L"p", 8, {L"a", L"b"}}, value.get()));
  EXPECT_FALSE(propertyVariant(WmiProperty{L"p", 19, {L"not a number"}}, value.get()));
  EXPECT_FALSE(propertyVariant(WmiProperty{L"p", 3 | kCimFlagArray, {L"1", L"x"}}, value.get()));
  Variant empty;
  std::wstring text;
  // Either answer is accepted for an empty VARIANT, failure or an empty text. Only success with
  // some text would be wrong.
  EXPECT_FALSE(variantText(empty.get(), text) && !text.empty());
}

TEST(HijackWmiReal, WineAnswersNoSubscriptions) {
  // Wine's WMI has no root\subscription and an empty root\default: nothing listed, no problem.
  std::shared_ptr<WmiClient> previous = setWmiClient(nullptr);
  // With no client set, wmiClient() supplies the COM client, so this read goes to the system's WMI
  // and not to a fake.
  const hijack_internal::WmiRead read = readWmiSubscriptions(*wmiClient(), windowsFolder() + L"\\System32");
  EXPECT_TRUE(read.entries.empty());
  for (const auto& problem : read.problems) ADD_FAILURE() << problem.first << L": " << problem.second;
  // The client is shared by the whole process. Without this line later tests would run against the
  // real WMI.
  setWmiClient(previous);
}

TEST(HijackWmiReal, ReadsAnObjectOfWinesWmi) {
  // Declared first so that it is destroyed last: the COM pointers below must be released before
  // COM is shut down on this thread.
  ScopedComInit com(COINIT_MULTITHREADED);
  ComPtr<IWbemLocator> locator;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                         reinterpret_cast<void**>(locator.put()))));
  ComPtr<IWbemServices> services;
  BSTR name = SysAllocString(L"root\\cimv2");
  ASSERT_TRUE(SUCCEEDED(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put())));
  SysFreeString(name);
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(L"SELECT * FROM Win32_OperatingSystem");
  ComPtr<IEnumWbemClassObject> enumerator;
  ASSERT_TRUE(SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, enumerator.put())));
  SysFreeString(language);
  SysFreeString(query);
  ComPtr<IWbemClassObject> object;
  ULONG returned = 0;
  ASSERT_TRUE(SUCCEEDED(enumerator->Next(5000, 1, object.put(), &returned)));
  // Next also returns success codes when the five seconds run out or the list is empty. Only the
  // count tells whether an object was delivered.
  ASSERT_EQ(returned, 1u);
  WmiObject read;
  ASSERT_TRUE(readWmiObject(object.get(), read));
  EXPECT_EQ(read.className, L"Win32_OperatingSystem");
  EXPECT_FALSE(propertyText(read, L"Caption").empty());
  for (const WmiProperty& property : read.properties) {
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the name begins with two underscores.
    EXPECT_NE(property.name.rfind(L"__", 0), 0u) << property.name;  // no system properties
    // A property that is not an array must carry exactly one text, as propertyVariant refuses any
    // other count when the object is put back.
    if ((property.cimType & kCimFlagArray) == 0) EXPECT_EQ(property.values.size(), 1u) << property.name;
  }
}

}  // namespace
}  // namespace corvantis::autostart
