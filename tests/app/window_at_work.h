// A window at work against the real service: the service runs in this process over the real engine
// host (InProcessService), acting only on the programs a stream of starts makes, and the window is
// the application controller with the real View in a main window of its own, connected as the
// window's entry connects it, through a relay that notes every request (RequestRelay). A stream of
// program starts at a steady pace gives the window new rows, alerts of the programs the service
// holds, and changes of the rows as the programs are answered, let go and end.
//
// Whom the service takes its clients for: the programs of this test's user are a standard user's
// (its real SID and session, so the rows of the programs the stream starts are the user's own),
// and the process an `AdminPid` names is an administrator's.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/remote_parts.h"
#include "app/remote_rules.h"
#include "autostart/autostart_monitor.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "core/token_user.h"
#include "engine/engine.h"
#include "engine/process_control.h"
#include "service/in_process_service.h"
#include "service/proto_records.h"
#include "service/snapshot_flood.h"
#include "support/dialog_answers.h"
#include "support/request_relay.h"
#include "support/temp_folder.h"
#include "ui/view_impl.h"

namespace corvantis::test {

inline constexpr const wchar_t* kWorkProgramPrefix = L"at_work_";
inline constexpr const wchar_t* kAdminSid = L"S-1-5-21-7-7-7-500";

// The user this test runs as, as the engine reads the user of a program it starts.
struct WorkUser {
  std::wstring sid = processUserSidOf(GetCurrentProcessId());
  std::uint32_t session = currentSessionId();
  RowOwner owner() const { return RowOwner{session, sid}; }
};

// The process id the service takes for an administrator's (0: none).
using AdminPid = std::shared_ptr<std::atomic<std::uint32_t>>;

// The real service over the real host, acting only on the stream's programs, with no autostart
// kind scanned and the file monitor watching `watchRoot` alone.
inline std::unique_ptr<InProcessService> startWorkService(const std::wstring& tag, const std::wstring& watchRoot,
                                                          const WorkUser& user, AdminPid adminPid) {
  return std::make_unique<InProcessService>(
      tag, "[General]\r\nStartMonitoringOnLaunch=on\r\n",
      [watchRoot](Host& made) {
        // An end carries no program: every end goes through, and the engine acts only on the ends of
        // the processes of its rows.
        made.seams.engine.eventFilter = [](const ProcessEvent& event) {
          return !event.started || startsWithNoCase(fileNameOf(event.image), kWorkProgramPrefix);
        };
        made.seams.engine.autostartScan = [](autostart::Kind) { return autostart::ScanResult(); };
        made.seams.engine.autostartWatchList = [](autostart::Kind) { return autostart::WatchList(); };
        made.seams.files.watchRoots = {watchRoot};
      },
      [user, adminPid](ServiceSetup& setup) {
        setup.identityReader = [user, adminPid](HANDLE, pipe::ClientInfo& info) {
          info.isAdmin = info.pid != 0 && info.pid == adminPid->load();
          info.session = user.session;
          info.userSid = info.isAdmin ? kAdminSid : user.sid;
        };
      });
}

// What a user has in the activity list by the middle of a working day: rows of ended programs,
// half the user's own and half another user's of another session.
inline void addRowsOfTheDay(Engine& engine, const WorkUser& user, std::size_t rows) {
  const std::wstring folder = L"C:\\Users\\someone\\AppData\\Local\\Programs\\Some Vendor\\";
  {
    std::lock_guard<std::mutex> lock(engine.rowsMutex);
    for (std::size_t i = 0; i < rows; ++i) {
      const bool own = i % 2 == 0;
      ProcessRow row = endedProgramRow(0x50000000u + static_cast<std::uint32_t>(i), own ? user.session : user.session + 1,
                                       own ? user.sid : L"S-1-5-21-7-7-7-1002", folder,
                                       L"tool" + std::to_wstring(i % 40) + L".exe");
      row.id = engine.nextRowId++;
      engine.addRow(row);
    }
  }
  engine.notifyChanged();
}

// The rows of the service a client sees (all of them for an administrator), each as the pipe
// carries it.
inline std::vector<ProcessRow> serviceRowsFor(Engine& engine, const RowOwner* owner) {
  std::vector<ProcessRow> rows;
  std::lock_guard<std::mutex> lock(engine.rowsMutex);
  for (const ProcessRow& row : engine.rows) {
    if (owner != nullptr && !rowOwnedBy(row, *owner)) continue;
    proto::Bytes wire;
    proto::writeProcessRow(wire, row);
    proto::Reader reader(wire);
    rows.push_back(proto::readProcessRow(reader));
  }
  return rows;
}

// A job that ends every process in it once its handle is closed: what a test starts goes with it,
// however it ends.
inline Handle killOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job && !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    job.reset();
  }
  return job;
}

// Where a program of the stream is known from: its process id and creation time.
using ProgramKey = std::pair<std::uint32_t, std::uint64_t>;

// Starts a program every `everyMs` into `folder` (made by prepare, after the file monitor began to
// watch the folder above it), each a copy of count_probe that counts for 1.5 s of its own once it
// runs: every `heldEvery`th a fresh copy of a name and SHA-256 of its own, which the service holds,
// and the others one of a few copies that the caller puts on the trust list (trustedPrograms), which
// the service lets go. Every program still running `endAfterMs` after its start is ended, as a user
// closes what waits too long. The programs run in a job that ends them should this process end
// first. Starts on its own thread until stop(), which ends the programs still running.
class ProgramStream {
 public:
  struct Start {
    ProgramKey key;
    std::uint64_t atMs = 0;  // GetTickCount64 before its creation call
    std::wstring name;
    bool held = false;       // a fresh copy
  };

  ProgramStream(std::wstring folder, std::wstring tag, DWORD everyMs, int heldEvery, DWORD endAfterMs)
      : folder_(std::move(folder)),
        tag_(std::move(tag)),
        everyMs_(everyMs),
        heldEvery_(heldEvery),
        endAfterMs_(endAfterMs),
        job_(killOnCloseJob()) {
    counterName_ = L"Corvantis.Test.AtWork." + tag_ + L"." + std::to_wstring(GetCurrentProcessId());
    counter_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, counterName_.c_str()));
    probe_ = readFileBytes(testBinaryFolder() + L"\\count_probe.exe");
  }
  ~ProgramStream() { stop(); }
  ProgramStream(const ProgramStream&) = delete;
  ProgramStream& operator=(const ProgramStream&) = delete;

  // Makes the folder and the copies that are let go; false when it could not.
  bool prepare() {
    if (!counter_ || !job_ || probe_.empty() || !CreateDirectoryW(folder_.c_str(), nullptr)) return false;
    for (int i = 0; i < kTrustedCopies; ++i) {
      const std::wstring name = std::wstring(kWorkProgramPrefix) + tag_ + L"_trusted_" + std::to_wstring(i) + L".exe";
      if (!writeFileBytes(folder_ + L"\\" + name, probe_ + toUtf8(name))) return false;
      trusted_.push_back(folder_ + L"\\" + name);
    }
    return true;
  }
  const std::vector<std::wstring>& trustedPrograms() const { return trusted_; }

  bool start() {
    if (trusted_.empty()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // No more starts; the programs started go on until they end or `stop`.
  void stopStarting() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void stop() {
    stopStarting();
    for (Live& live : live_) {
      TerminateProcess(live.process.get(), 0);
      WaitForSingleObject(live.process.get(), 5000);
    }
    live_.clear();
  }
  std::vector<Start> starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  std::uint64_t failedStarts() const { return failed_.load(); }

 private:
  static constexpr int kTrustedCopies = 3;

  struct Live {
    Handle process;
    std::uint64_t atMs = 0;
  };

  void run() {
    const std::uint64_t began = GetTickCount64();
    for (std::uint64_t serial = 0; running_.load(); ++serial) {
      const std::uint64_t due = began + serial * everyMs_;
      const std::uint64_t now = GetTickCount64();
      if (due > now) Sleep(static_cast<DWORD>(due - now));
      if (!running_.load()) break;
      endOverdue();
      const bool held = serial % static_cast<std::uint64_t>(heldEvery_) == 0;
      std::wstring program = trusted_[serial % trusted_.size()];
      if (held) {
        // Past the image the loader ignores the bytes: the name makes the file's hash its own.
        const std::wstring name = std::wstring(kWorkProgramPrefix) + tag_ + L"_" + std::to_wstring(serial) + L".exe";
        program = folder_ + L"\\" + name;
        if (!writeFileBytes(program, probe_ + toUtf8(name))) {
          ++failed_;
          continue;
        }
      }
      std::wstring commandLine = L"\"" + program + L"\" " + counterName_ + L" 1500";
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      Start start;
      start.atMs = GetTickCount64();
      start.name = fileNameOf(program);
      start.held = held;
      if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &info)) {
        ++failed_;
        continue;
      }
      Handle thread(info.hThread);
      Live live{Handle(info.hProcess), start.atMs};
      AssignProcessToJobObject(job_.get(), live.process.get());
      ResumeThread(thread.get());
      start.key = {info.dwProcessId, createTimeOf(live.process.get())};
      live_.push_back(std::move(live));
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(start);
    }
  }
  // The creation time the engine reads too (Wine shows a placeholder while the process is made).
  static std::uint64_t createTimeOf(HANDLE process) {
    const std::uint64_t deadline = GetTickCount64() + 5000;
    for (;;) {
      FILETIME created{}, exited{}, kernel{}, user{};
      std::uint64_t time = 0;
      if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        time = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
      }
      if (time != kPlaceholderCreateTime || GetTickCount64() > deadline) return time;
      Sleep(1);
    }
  }
  void endOverdue() {
    const std::uint64_t now = GetTickCount64();
    std::erase_if(live_, [&](Live& live) {
      if (WaitForSingleObject(live.process.get(), 0) == WAIT_OBJECT_0) return true;
      if (now - live.atMs < endAfterMs_) return false;
      TerminateProcess(live.process.get(), 0);
      return true;
    });
  }

  const std::wstring folder_;
  const std::wstring tag_;
  const DWORD everyMs_;
  const int heldEvery_;
  const DWORD endAfterMs_;
  Handle job_;  // kills what it holds when closed
  std::wstring counterName_;
  Handle counter_;
  std::string probe_;
  std::vector<std::wstring> trusted_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> failed_{0};
  std::vector<Live> live_;  // the stream's thread's, then stop's
  mutable std::mutex mutex_;  // guards starts_
  std::vector<Start> starts_;
  std::thread thread_;
};

// A connected window as the window's entry builds it, with the real View in a main window of its
// own, whose link reaches `servicePipe` through a relay of its own. `log` is the window's log: in
// the service's process the service's log is the process's own, so the window keeps its ring
// apart, as it would in a process of its own.
class WindowAtWork {
 public:
  WindowAtWork(const std::wstring& servicePipe, std::wstring serviceFolder, Log& log)
      : relay(servicePipe, servicePipe + L".window." + std::to_wstring(GetCurrentProcessId())),
        log_(log),
        serviceFolder_(std::move(serviceFolder)) {
    previousPipe_ = test_seams::setServicePipeName(relay.pipeName());
    // The relay serves the window's pipe from this process.
    previousCheck_ = test_seams::setServerCheck([](std::uint32_t pid) { return pid == GetCurrentProcessId(); });
  }
  ~WindowAtWork() {
    close();
    test_seams::setServerCheck(previousCheck_);
    test_seams::setServicePipeName(previousPipe_);
  }
  WindowAtWork(const WindowAtWork&) = delete;
  WindowAtWork& operator=(const WindowAtWork&) = delete;

  // Connects, builds the window and shows it on `startPage`; false with the reason.
  bool open(int startPage, std::string& reason) {
    if (!relay.running()) {
      reason = "the relay did not start";
      return false;
    }
    app.link = std::make_unique<ServiceLink>();
    app.link->onEvent = [this](std::uint32_t kind, proto::Bytes payload) {
      if (kind < events_.size()) ++events_[kind];
      app.onServiceMessage(kind, std::move(payload));
    };
    app.link->onLost = [this] { app.onLinkLost(); };
    proto::Welcome welcome;
    std::wstring refusal;
    if (!app.connect(30000, welcome, refusal)) {
      reason = toUtf8(refusal);
      return false;
    }
    attachRemoteParts(app, log_);
    app.remoteLog->attach();
    app.config = std::make_unique<Config>(serviceFolder_ + L"\\settings.ini");
    app.config->writer = [](const std::string&) -> DWORD { return ERROR_SUCCESS; };
    app.config->load(true);
    app.rules = std::make_unique<RuleStore>(serviceFolder_);
    attachRemoteRules(*app.rules, *app.link);
    app.rules->load();
    app.applyServiceState(welcome);
    // The tray is the shell's, not the service's.
    app.notifyIcon = [](DWORD, NOTIFYICONDATAW&) { return TRUE; };

    if (!registerClass()) {
      reason = "the window class could not be registered";
      return false;
    }
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kClass, L"Corvantis", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0,
                              1000, 740, nullptr, nullptr, GetModuleHandleW(nullptr), &app);
    if (window_ == nullptr) {
      reason = "the main window could not be made";
      return false;
    }
    app.wire();
    dialogs.attach(app.view->impl());
    app.releaseHeldEvents();
    app.view->setInstallState(false, welcome.elevated);
    app.view->setSignInStart(true, app.watchdogOn, app.menuProtected, app.windowProtected);
    app.applyServiceState(welcome);
    app.updateTray(true);
    SetTimer(window_, kSecondTimer, 1000, nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    app.view->impl().showPage(startPage);
    app.refresh();
    return true;
  }

  // Runs the window's messages for a while, noting when each of the stream's rows first showed in
  // its list.
  void run(std::uint64_t ms) {
    const std::uint64_t deadline = GetTickCount64() + ms;
    for (;;) {
      MSG message;
      // A window that is never idle still gives the test its turn.
      while (GetTickCount64() < deadline && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        const double began = steadyMilliseconds();
        if (window_ == nullptr || !IsDialogMessageW(window_, &message)) {
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
        const double took = steadyMilliseconds() - began;
        busyMs_ += took;
        if (took > longestMessage_.ms) longestMessage_ = {took, message.message, GetTickCount64()};
      }
      noteRows();
      const std::uint64_t now = GetTickCount64();
      if (now >= deadline) return;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, 50)),
                                QS_ALLINPUT);
    }
  }

  // Runs the window until `done` holds or `ms` pass; whether it held.
  template <typename Done>
  bool runUntil(std::uint64_t ms, Done done) {
    const std::uint64_t deadline = GetTickCount64() + ms;
    while (!done()) {
      if (GetTickCount64() >= deadline) return false;
      run(50);
    }
    return true;
  }

  // Answers the oldest of the stream's rows held in the window's list that it has not answered
  // yet, as its alert card would: `allow` lets it run once, else it is ended. False when none waits.
  bool answerOneHeld(bool allow) {
    for (const ProcessRow& row : app.engine->processRows()) {
      if (row.status != ProcessStatus::Suspended || !startsWithNoCase(row.name, kWorkProgramPrefix)) continue;
      if (!answered_.insert(row.id).second) continue;
      if (allow) {
        app.engine->allowOnce(row.id);
      } else {
        app.engine->terminate(row.id);
      }
      return true;
    }
    return false;
  }

  // When each of the stream's programs first showed in the window's list (GetTickCount64), by
  // what its row says last (a row may first show before the process's creation time is read).
  std::map<ProgramKey, std::uint64_t> firstSeen() const {
    std::map<ProgramKey, std::uint64_t> byProgram;
    for (const auto& [id, seen] : firstSeen_) byProgram.emplace(seen.key, seen.atMs);
    return byProgram;
  }

  // The window's list, each row as the pipe carries it.
  std::vector<ProcessRow> rows() { return app.engine->processRows(); }

  // The events the service sent, by kind (proto::Event).
  std::uint64_t events(std::uint32_t kind) const { return kind < events_.size() ? events_[kind].load() : 0; }

  // How long the window's thread was busy with its messages, and the one message that kept it
  // busiest (what the user waits for before the window answers a click).
  struct LongestMessage {
    double ms = 0;
    UINT message = 0;
    std::uint64_t atMs = 0;
  };
  double busyMs() const { return busyMs_; }
  const LongestMessage& longestMessage() const { return longestMessage_; }

  void close() {
    if (window_ == nullptr) return;
    app.quitting = true;
    KillTimer(window_, kSecondTimer);
    DestroyWindow(window_);
    window_ = nullptr;
    run(100);
    app.view.reset();
    if (app.remoteLog) app.remoteLog->detach();
    if (app.link) app.link->disconnect();
    app.engine.reset();
    app.files.reset();
    app.rules.reset();
    app.config.reset();
    app.remoteLog.reset();
    app.link.reset();
  }

  RequestRelay relay;
  App app;
  DialogAnswers dialogs;

 private:
  static constexpr const wchar_t* kClass = L"Corvantis.WindowAtWork";

  static bool registerClass() {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES |
                                                        ICC_TREEVIEW_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = App::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kClass;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }

  void noteRows() {
    if (!app.engine) return;
    const RowChanges changes = app.engine->processRowChanges(seenThrough_);
    seenThrough_ = changes.through;
    const std::uint64_t now = GetTickCount64();
    for (const ProcessRow& row : changes.rows) {
      if (!startsWithNoCase(row.name, kWorkProgramPrefix)) continue;
      firstSeen_.try_emplace(row.id, Seen{{}, now}).first->second.key = {row.pid, row.started};
    }
  }

  Log& log_;
  std::wstring serviceFolder_;
  std::wstring previousPipe_;
  test_seams::ServerCheck previousCheck_;
  HWND window_ = nullptr;
  std::uint64_t seenThrough_ = 0;
  struct Seen {
    ProgramKey key;
    std::uint64_t atMs = 0;
  };
  std::map<std::uint64_t, Seen> firstSeen_;  // by row id
  std::set<std::uint64_t> answered_;
  std::array<std::atomic<std::uint64_t>, 16> events_{};  // counted on the link's reader thread
  double busyMs_ = 0;
  LongestMessage longestMessage_;
};

}  // namespace corvantis::test
