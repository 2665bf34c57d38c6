// Tasks in words: triggers, durations, principals and fields of a task's XML.
#include <gtest/gtest.h>

#include "autostart/tasks/task_texts.h"
#include "autostart/userenv/user_hives.h"
#include "autostart/win_compat.h"

namespace corvantis::autostart {
namespace {

TEST(TaskTexts, Durations) {
  // M means months before the T and minutes after it. Digits are copied as written and the
  // singular needs exactly "1", so 01 gives "01 hours". A point without digits counts as 0, but a
  // unit with no number at all gives nothing.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"PT5M", L"5 minutes"},
      {L"P1D", L"1 day"},
      {L"PT1H30M", L"1 hour 30 minutes"},
      {L"P1M", L"1 month"},
      {L"P1Y2M", L"1 year 2 months"},
      {L"PT2M", L"2 minutes"},
      {L"P3W", L"3 weeks"},
      {L"PT01H", L"01 hours"},
      {L"PT0.5S", L"0.5 seconds"},  // the fraction belongs to the number
      {L"PT1,5H", L"1.5 hours"},
      {L"PT1.S", L"1 second"},
      {L"PT.5S", L"0.5 seconds"},
      {L"PT.S", L"0 seconds"},
      {L"PTS", L""},
      {L"", L""},
      {L"P1DT12H", L"1 day 12 hours"},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(durationText(text), words) << text;
}

TEST(TaskTexts, StartTimes) {
  EXPECT_EQ(triggerStartText(L"2024-05-01T08:30:00", false), L"08:30");
  EXPECT_EQ(triggerStartText(L"2024-05-01T08:30:00", true), L"2024-05-01 08:30");
  // A minute of one digit is too short to be a time, so the result is empty rather than a cut-off
  // text. The seconds may be missing, as the next case shows.
  EXPECT_EQ(triggerStartText(L"2024-05-01T08:3", true), L"");
  EXPECT_EQ(triggerStartText(L"2024-05-01T08:30", true), L"2024-05-01 08:30");
  EXPECT_EQ(triggerStartText(L"", false), L"");
}

TEST(TaskTexts, Triggers) {
  PrincipalCache cache;
  TaskTrigger daily;
  daily.type = TASK_TRIGGER_DAILY;
  daily.startBoundary = L"2024-05-01T03:00:00";
  daily.repetitionInterval = L"PT1H";
  TaskTrigger logon;
  logon.type = TASK_TRIGGER_LOGON;
  logon.enabled = false;
  // Triggers are joined with "; " in the order given, the repetition follows its own trigger after
  // a comma, and a trigger that is off is still listed, with a note.
  EXPECT_EQ(triggersText({daily, logon}, cache), L"Daily 03:00, every 1 hour; At log on of any user (trigger off)");
  EXPECT_EQ(triggersText({}, cache), L"On demand only");

  struct Case {
    long type;
    long stateChange;
    const wchar_t* boundary;
    const wchar_t* text;
  };
  // A one-time trigger keeps its date while repeating ones show just the time, and a missing start
  // leaves the bare word. A session change or trigger type without words of its own gets a general
  // text instead of an empty one.
  const Case cases[] = {
      {TASK_TRIGGER_EVENT, 0, L"", L"On event"},
      {TASK_TRIGGER_TIME, 0, L"2024-05-01T08:30:00", L"One time 2024-05-01 08:30"},
      {TASK_TRIGGER_DAILY, 0, L"", L"Daily"},
      {TASK_TRIGGER_WEEKLY, 0, L"2024-05-01T08:30:00", L"Weekly 08:30"},
      {TASK_TRIGGER_MONTHLY, 0, L"2024-05-01T08:30:00", L"Monthly 08:30"},
      {TASK_TRIGGER_MONTHLYDOW, 0, L"2024-05-01T08:30:00", L"Monthly 08:30"},
      {TASK_TRIGGER_IDLE, 0, L"", L"On idle"},
      {TASK_TRIGGER_REGISTRATION, 0, L"", L"When the task is created or changed"},
      {TASK_TRIGGER_BOOT, 0, L"", L"At startup"},
      {TASK_TRIGGER_SESSION_STATE_CHANGE, compat::sessionLock, L"", L"On workstation lock"},
      {TASK_TRIGGER_SESSION_STATE_CHANGE, compat::remoteConnect, L"", L"On remote connection"},
      {TASK_TRIGGER_SESSION_STATE_CHANGE, 5, L"", L"On session change"},
      {10, 0, L"", L"Custom trigger"},
  };
  for (const Case& c : cases) {
    TaskTrigger trigger;
    trigger.type = c.type;
    trigger.stateChange = c.stateChange;
    trigger.startBoundary = c.boundary;
    EXPECT_EQ(triggersText({trigger}, cache), c.text) << c.type;
  }

  TaskTrigger system;
  system.type = TASK_TRIGGER_LOGON;
  system.logonUserId = L"NT AUTHORITY\\SYSTEM";
  EXPECT_EQ(triggersText({system}, cache), L"At log on of SYSTEM");
  // Six triggers more than are put into words: the text stops after 64 of the 70, which keeps its
  // length bounded.
  std::vector<TaskTrigger> many(70, TaskTrigger{TASK_TRIGGER_BOOT});
  std::wstring text = triggersText(many, cache);
  std::size_t count = 0;
  for (std::size_t at = text.find(L"At startup"); at != std::wstring::npos; at = text.find(L"At startup", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 64u);
}

TEST(TaskTexts, Principals) {
  PrincipalCache cache;
  // Four spellings of one account, among them its SID and a lower-case name with blanks around it,
  // must come out the same. The empty SID is what a caller gets for a built-in account.
  for (const wchar_t* system : {L"NT AUTHORITY\\SYSTEM", L"LocalSystem", L"S-1-5-18", L" system "}) {
    const TaskPrincipal principal = resolveTaskPrincipal(system, cache);
    EXPECT_EQ(principal.displayName, L"SYSTEM") << system;
    EXPECT_TRUE(principal.builtIn) << system;
    EXPECT_EQ(principal.sid, L"") << system;
  }
  EXPECT_EQ(resolveTaskPrincipal(L"NT AUTHORITY\\LOCAL SERVICE", cache).displayName, L"LOCAL SERVICE");
  EXPECT_EQ(resolveTaskPrincipal(L"S-1-5-20", cache).displayName, L"NETWORK SERVICE");
  EXPECT_EQ(resolveTaskPrincipal(L"", cache).displayName, L"");
  // An empty name must not leave an entry in the cache that the calls share.
  EXPECT_EQ(cache.count(L""), 0u);

  // Text in the form of a SID is taken as the SID itself, without a change of case.
  const TaskPrincipal lowerSid = resolveTaskPrincipal(L"s-1-5-21-7-7-7-1001", cache);
  EXPECT_EQ(lowerSid.sid, L"s-1-5-21-7-7-7-1001");
  EXPECT_FALSE(lowerSid.builtIn);
  // An account that cannot be resolved keeps the given text as its name, so it can still be shown;
  // the empty SID tells that it is unknown.
  const TaskPrincipal nobody = resolveTaskPrincipal(L"NOSUCHDOMAIN\\nobody-at-all", cache);
  EXPECT_EQ(nobody.displayName, L"NOSUCHDOMAIN\\nobody-at-all");
  EXPECT_EQ(nobody.sid, L"");

  // The prefix's own user, by account name: its SID and its account name.
  const std::vector<userenv::UserHive> hives = userenv::userHives();
  // Has to stop the test here, since the lines below read the first element.
  ASSERT_FALSE(hives.empty());
  const TaskPrincipal user = resolveTaskPrincipal(hives[0].account, cache);
  EXPECT_EQ(user.sid, hives[0].sid);
  EXPECT_EQ(user.displayName, hives[0].account);
}

TEST(TaskTexts, XmlFields) {
  // Holds several traps: a UserId before the Principals section, an element whose name merely
  // starts with UserId, blanks and a line break around the value, an empty element and an escaped
  // ampersand.
  const std::wstring xml =
      L"<Task><RegistrationInfo><UserId>outside</UserId></RegistrationInfo>"
      L"<Principals><Principal id=\"Author\"><UserIdX>no</UserIdX><UserId>  S-1-5-18 \n</UserId>"
      L"<GroupId/><LogonType>Password</LogonType><RunLevel>A&amp;B</RunLevel></Principal></Principals></Task>";
  // Cutting out the section first is what keeps the UserId "outside" from being found by the
  // search that follows.
  const std::wstring principals = principalsSection(xml);
  EXPECT_EQ(principals.rfind(L"<Principals>", 0), 0u);
  EXPECT_EQ(xmlElementText(principals, L"UserId"), L"S-1-5-18");
  EXPECT_EQ(xmlElementText(principals, L"GroupId"), L"");
  EXPECT_EQ(xmlElementText(principals, L"RunLevel"), L"A&B");
  EXPECT_EQ(xmlElementText(principals, L"Missing"), L"");
  // A value without its closing tag counts as absent, because there is no telling where it ends.
  EXPECT_EQ(xmlElementText(L"<UserId>open", L"UserId"), L"");
  EXPECT_TRUE(hasStoredPassword(xml));
  EXPECT_FALSE(hasStoredPassword(L"<Task><LogonType>Password</LogonType></Task>"));  // outside Principals
  EXPECT_TRUE(hasStoredPassword(L"<Principals><LogonType>PASSWORD</LogonType>"));    // no closing tag: to the end
  EXPECT_EQ(principalsSection(L"<Task/>"), L"");
  // Unescaping makes a single pass: &amp;amp; becomes &amp; and is not turned into & by a second
  // one. Numeric references and an unfinished &x stay as they are.
  EXPECT_EQ(xmlUnescape(L"&lt;a&gt; &quot;b&quot; &apos;c&apos; &amp;amp; &#65; &x"), L"<a> \"b\" 'c' &amp; &#65; &x");
}

}  // namespace
}  // namespace corvantis::autostart
