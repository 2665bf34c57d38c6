// The main road end to end: real unsigned programs started here are caught by the engine's snapshot
// poller, frozen and held; the engine's alert raises a real top-most suspend card, found by its
// class, and clicks on it reach the engine: Allow lets the program run to its end, Kill ends it, the
// Trust chip puts it on the trust list. Several held programs stack as a deck, and an Allow that did
// not take asks again.
#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>

#include "core/paths.h"
#include "core/text.h"
#include "engine/child_process.h"
#include "engine/engine.h"
#include "support/view_harness.h"
#include "ui/cards/alert_cards.h"
#include "ui/view_impl.h"

namespace corvantis {
namespace {

constexpr DWORD kCatchMs = 15000;
std::uint64_t gTick = 50'000'000;

class SuspendEndToEnd : public ::testing::Test {
 protected:
  SuspendEndToEnd() {
    config.settings.instantFreeze = true;
    config.settings.pollIntervalMs = 10;
    config.settings.catchMode = 1;
    config.settings.any = true;  // every unsigned program waits for the user
    config.publish();
    const std::wstring probe = pathKey(test::testBinaryFolder() + L"\\exit_probe.exe");
    // A second program: the probe with one more byte, so its hash and its card differ.
    otherProbe = data.path() + L"\\other_probe.exe";
    test::writeFileBytes(otherProbe, test::readFileBytes(probe) + std::string(1, '\0'));
    const std::wstring other = pathKey(otherProbe);
    EngineSeams seams;
    seams.eventFilter = [probe, other](const ProcessEvent& event) {
      // Only this process's own children: other tests start the same probe.
      if (event.image.empty() || (event.started && event.parentPid != GetCurrentProcessId())) return false;
      return pathKey(event.image) == probe || pathKey(event.image) == other;
    };
    seams.virusTotalCachePath = data.path() + L"\\vt_cache.tsv";
    engine = std::make_unique<Engine>(config, rules, seams);
    engine->onAlert = [this](const Alert& alert) {
      std::lock_guard lock(alertMutex);
      alerts.push_back(alert);
    };
    test::ViewHarness::Options options;
    options.realEngine = engine.get();
    options.callbacks.authorize = [this](std::function<void()> job) {
      if (runAuthorized) job();
    };
    harness = std::make_unique<test::ViewHarness>(options);
    AlertWindow::setTickClock([] { return gTick; });
    harness->impl().tickClock = [] { return gTick; };
    engine->start();
  }
  ~SuspendEndToEnd() override {
    for (HWND card : AlertWindow::suspendCards()) DestroyWindow(card);
    AlertWindow::setTickClock({});
    harness.reset();
    engine.reset();  // releases whatever is still held
  }

  // Hands the engine's alerts to the view on this (the UI) thread until the child's card is open.
  HWND cardFor(std::uint32_t pid) {
    for (DWORD waited = 0; waited < kCatchMs; waited += 20) {
      std::vector<Alert> pending;
      {
        std::lock_guard lock(alertMutex);
        pending.swap(alerts);
      }
      for (const Alert& alert : pending) harness->view().raiseSuspendAlert(alert);
      harness->settle();
      for (HWND window : AlertWindow::suspendCards()) {
        if (AlertWindow::suspendCardOf(window)->row.pid == pid) return window;
      }
      Sleep(20);
    }
    ADD_FAILURE() << "no card for pid " << pid;
    return nullptr;
  }

  static void click(HWND card, const RECT& where) {
    gTick += 1000;  // past the click guard
    const POINT p{(where.left + where.right) / 2, (where.top + where.bottom) / 2};
    SendMessageW(card, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    SendMessageW(card, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
  }

  test::ScopedDataDir data;
  std::wstring otherProbe;
  Config config{data.path() + L"\\settings.ini"};
  RuleStore rules{data.path()};
  std::unique_ptr<Engine> engine;
  std::unique_ptr<test::ViewHarness> harness;
  std::mutex alertMutex;
  std::vector<Alert> alerts;
  bool runAuthorized = true;
};

TEST_F(SuspendEndToEnd, AllowOnTheCardLetsTheHeldProgramRun) {
  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"7 200"));
  HWND card = cardFor(child.pid());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(test::ownTopWindow(L"Corvantis.SuspendAlert") != nullptr, true);
  EXPECT_TRUE(GetWindowLongW(card, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(child.waitForExit(500)) << "held until answered";
  click(card, AlertWindow::suspendCardOf(card)->allowButton);
  EXPECT_FALSE(IsWindow(card));
  ASSERT_TRUE(child.waitForExit(10000));
  EXPECT_EQ(child.exitCode(), 7u);
}

TEST_F(SuspendEndToEnd, DeckOfTwoKillOneAndTrustTheOther) {
  test::ChildProcess first, second;
  ASSERT_TRUE(first.startHelper(L"exit_probe.exe", L"3 200"));
  HWND firstCard = cardFor(first.pid());
  ASSERT_NE(firstCard, nullptr);
  ASSERT_TRUE(second.start(otherProbe, L"4 200"));
  HWND secondCard = cardFor(second.pid());
  ASSERT_NE(secondCard, nullptr);
  EXPECT_EQ(AlertWindow::suspendCards().size(), 2u);
  EXPECT_EQ(AlertWindow::cardHeaderOf(secondCard)->stackDepth, 1);
  click(firstCard, AlertWindow::suspendCardOf(firstCard)->killButton);
  ASSERT_TRUE(first.waitForExit(10000));
  EXPECT_NE(first.exitCode(), 3u) << "killed, not run";
  harness->settle();
  EXPECT_EQ(AlertWindow::cardHeaderOf(secondCard)->stackDepth, 0);
  SuspendCard& next = *AlertWindow::suspendCardOf(secondCard);
  click(secondCard, next.chips[0][1]);  // Trust
  click(secondCard, next.allowButton);
  ASSERT_TRUE(second.waitForExit(10000));
  EXPECT_EQ(second.exitCode(), 4u);
  bool trusted = false;
  for (const Rule& rule : rules.listOfKind(ListKind::Trust)) trusted |= equalsNoCase(rule.path, otherProbe);
  EXPECT_TRUE(trusted) << "the trust chip reached the rule list";
}

TEST_F(SuspendEndToEnd, AllowThatDidNotTakeAsksAgain) {
  runAuthorized = false;  // the password prompt was cancelled
  test::ChildProcess child;
  ASSERT_TRUE(child.startHelper(L"exit_probe.exe", L"5 200"));
  HWND card = cardFor(child.pid());
  ASSERT_NE(card, nullptr);
  click(card, AlertWindow::suspendCardOf(card)->allowButton);
  EXPECT_FALSE(IsWindow(card));
  EXPECT_FALSE(child.waitForExit(300));
  gTick += 1600;
  harness->view().showPendingCards();
  harness->settle();
  const std::vector<HWND> again = AlertWindow::suspendCards();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(AlertWindow::suspendCardOf(again[0])->message, L"Allow was not applied: it is still held. Answer again.");
  runAuthorized = true;
  click(again[0], AlertWindow::suspendCardOf(again[0])->allowButton);
  ASSERT_TRUE(child.waitForExit(10000));
  EXPECT_EQ(child.exitCode(), 5u);
}

}  // namespace
}  // namespace corvantis
