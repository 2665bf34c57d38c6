// What the pipe's service-level tests share: the service run in this process over a recording host
// (service_test_host.h) with a pipe, folder, switch keys and name of its own, and the users its
// clients are taken for. Under Wine every process is the same elevated user of session 1, so the
// test says who each client is: the helper programs it starts are one standard user's other
// programs, and this process's own connections are whoever the test names before it connects (a
// connection keeps the identity it was admitted with). Also the helper programs that flood the pipe
// (each with the connections one program may hold, ended with the object; one standard user's
// unless their Programs names another) and a window's two connections timed.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/text.h"
#include "core/version.h"
#include "service/pipe_client.h"
#include "service/proto_records.h"
#include "service/request_kinds.h"
#include "service/scratch_service.h"
#include "service/service.h"
#include "service/service_test_host.h"
#include "service/snapshot_flood.h"
#include "support/program_start.h"
#include "support/temp_folder.h"

namespace corvantis::test::pipe_service {

inline constexpr const wchar_t* kFloodingUser = L"S-1-5-21-7-7-7-1001";
inline constexpr const wchar_t* kOtherUser = L"S-1-5-21-7-7-7-1002";
inline constexpr const wchar_t* kSecondFloodingUser = L"S-1-5-21-7-7-7-1003";
inline constexpr const wchar_t* kThirdFloodingUser = L"S-1-5-21-7-7-7-1004";
inline constexpr const wchar_t* kAdministrator = L"S-1-5-21-7-7-7-500";
inline constexpr std::uint32_t kSession = 1;

// Who this process's next connection is.
struct Who {
  const wchar_t* sid = kAdministrator;
  bool admin = true;
  bool ownWindow = false;  // the user's own window: a program of the service's own executable
};
inline const Who kAdministratorWindow{kAdministrator, true, false};
inline const Who kOtherUsersWindow{kOtherUser, false, false};
inline const Who kFloodingUsersOwnWindow{kFloodingUser, false, true};

// Whom the helper programs are taken for, by process id: the flooding user of the session unless
// their Programs says otherwise.
class ProgramUsers {
 public:
  struct User {
    std::wstring sid = kFloodingUser;
    std::uint32_t session = kSession;
  };
  static ProgramUsers& instance() {
    static ProgramUsers users;
    return users;
  }
  void set(DWORD pid, User user) {
    std::lock_guard<std::mutex> lock(mutex_);
    users_[pid] = std::move(user);
  }
  void forget(DWORD pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.erase(pid);
  }
  User of(DWORD pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = users_.find(pid);
    return found == users_.end() ? User{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<DWORD, User> users_;
};

class TestService {
 public:
  // `timeouts`: the pipe's.
  explicit TestService(const std::wstring& tag, pipe::Server::Timeouts timeouts = {})
      : identity_(std::make_shared<Identity>()) {
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring name = L"CorvantisPipe-" + tag + L"-" + pid;
    pipeName_ = L"\\\\.\\pipe\\Corvantis.Test.Pipe." + tag + L"." + pid;
    place_ = std::make_unique<ScratchServicePlace>(folder_.path(), L"SOFTWARE\\CorvantisTest\\pipe-" + tag + L"-" + pid,
                                                   name);
    ServiceSetup setup = scratchServiceSetup(name, pipeName_, folder_.path());
    setup.folderAttempts = 1;
    setup.makeHost = [this] { return std::make_unique<RecordingHostPort>(journal_, folder_.path()); };
    setup.identityReader = [identity = identity_, self = GetCurrentProcessId()](HANDLE, pipe::ClientInfo& info) {
      info.session = kSession;
      if (info.pid != self) {
        const ProgramUsers::User user = ProgramUsers::instance().of(info.pid);
        info.userSid = user.sid;
        info.session = user.session;
        info.isAdmin = false;
        info.ownProgram = false;
        return;
      }
      std::lock_guard<std::mutex> lock(identity->mutex);
      info.userSid = identity->next.sid;
      info.isAdmin = identity->next.admin;
      info.ownProgram = identity->next.ownWindow;
    };
    setup.pipeTimeouts = timeouts;
    test_seams::resetDataDir();
    service_ = std::make_unique<Service>(std::move(setup));
    thread_ = std::thread([this] { service_->serve(false); });
    for (int i = 0; i < 300 && !(service_->ready() && service_->status().dwCurrentState == SERVICE_RUNNING); ++i) {
      Sleep(20);
    }
  }
  ~TestService() {
    stop();
    service_.reset();
    place_.reset();
    test_seams::resetDataDir();
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ready() const { return service_->ready(); }
  Service& service() { return *service_; }
  const std::wstring& pipeName() const { return pipeName_; }
  const std::wstring& folder() const { return folder_.path(); }

  // This process's connections made from now on are `who`'s.
  void connectAs(const Who& who) {
    std::lock_guard<std::mutex> lock(identity_->mutex);
    identity_->next = who;
  }

  // Stops the service as the manager would: the milliseconds until its run ended (0: stopped).
  double stop() {
    if (!thread_.joinable()) return 0;
    const double began = steadyMilliseconds();
    service_->control(SERVICE_CONTROL_STOP, 0, nullptr);
    thread_.join();
    return steadyMilliseconds() - began;
  }

 private:
  struct Identity {
    std::mutex mutex;
    Who next;
  };
  TempFolder folder_;
  std::shared_ptr<HostJournal> journal_ = std::make_shared<HostJournal>();
  std::shared_ptr<Identity> identity_;
  std::unique_ptr<ScratchServicePlace> place_;
  std::wstring pipeName_;
  std::unique_ptr<Service> service_;
  std::thread thread_;
};

// Helper programs of one standard user (the flooding user unless named), started together and
// ended (with their connections) with the object.
class Programs {
 public:
  explicit Programs(const std::wstring& tag, const wchar_t* user = kFloodingUser, std::uint32_t session = kSession)
      : user_{user, session} {
    static std::atomic<int> made{0};
    stopName_ = L"Corvantis.Test.PipeFlood." + tag + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                std::to_wstring(++made);
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, stopName_.c_str()));
  }
  ~Programs() { end(); }
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Starts the program with its arguments after the pipe's name; the stop event's name is put for
  // "{stop}". False when it cannot start. Its user is known before it runs.
  bool start(const std::wstring& program, std::wstring arguments, const std::wstring& pipeName) {
    const std::size_t at = arguments.find(L"{stop}");
    if (at != std::wstring::npos) arguments.replace(at, 6, stopName_);
    const std::wstring path = floodBinaryFolder() + L"\\" + program;
    PROCESS_INFORMATION info{};
    if (!startTestProgram(path, L"\"" + path + L"\" \"" + pipeName + L"\" " + arguments, CREATE_SUSPENDED, info)) {
      return false;
    }
    Handle thread(info.hThread);
    Handle started(info.hProcess);
    ProgramUsers::instance().set(info.dwProcessId, user_);
    pids_.push_back(info.dwProcessId);
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      TerminateProcess(started.get(), 0);
      return false;
    }
    programs_.push_back(std::move(started));
    return true;
  }
  bool allRunning() const {
    return stop_ && std::all_of(programs_.begin(), programs_.end(), [](const Handle& program) {
             return WaitForSingleObject(program.get(), 0) == WAIT_TIMEOUT;
           });
  }
  // Ends them; the sum of their exit codes.
  std::uint64_t end() {
    if (stop_) SetEvent(stop_.get());
    std::uint64_t sum = 0;
    for (Handle& program : programs_) {
      if (WaitForSingleObject(program.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(program.get(), 0);
      DWORD code = 0;
      if (GetExitCodeProcess(program.get(), &code)) sum += code;
    }
    programs_.clear();
    for (const DWORD pid : pids_) ProgramUsers::instance().forget(pid);
    pids_.clear();
    return sum;
  }

 private:
  ProgramUsers::User user_;
  std::vector<DWORD> pids_;
  std::wstring stopName_;
  Handle stop_;
  std::vector<Handle> programs_;
};

inline proto::Bytes kindOnly(proto::Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

inline proto::Bytes helloRequest() {
  proto::Bytes out = kindOnly(proto::Request::Hello);
  proto::writeHello(out, proto::Hello{programVersion(), proto::protocolVersion, {}});
  return out;
}

// One transaction given up (the client cancelled) when it takes longer than `limitMs`; false then.
inline bool boundedTransact(pipe::Client& client, const proto::Bytes& request, proto::Bytes& reply, DWORD limitMs) {
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return false;
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    answered = client.transact(request, reply);
    SetEvent(done.get());
  });
  const bool inTime = WaitForSingleObject(done.get(), limitMs) == WAIT_OBJECT_0;
  if (!inTime) client.cancel();
  waiting.join();
  return inTime && answered.load();
}

// A request on a new connection: its milliseconds until its reply came, -1 when it was refused or
// not answered within `limitMs`; the refusal's text, or what went wrong, in `reason`. With
// `refusalAnswers`, any refusal but a busy one counts as its answer.
inline double timedRequest(const std::wstring& pipeName, const proto::Bytes& request, DWORD limitMs,
                           std::wstring& reason, bool refusalAnswers = false) {
  reason.clear();
  const double began = steadyMilliseconds();
  pipe::Client client;
  proto::Bytes reply;
  if (!client.connect(pipeName, limitMs)) {
    reason = L"(no connection)";
    return -1;
  }
  if (!boundedTransact(client, request, reply, limitMs)) {
    reason = L"(no reply after " + std::to_wstring(static_cast<long long>(steadyMilliseconds() - began)) + L" ms)";
    return -1;
  }
  const double ms = steadyMilliseconds() - began;
  proto::Reader reader;
  if (!proto::readReply(reply, reader, reason) &&
      (!refusalAnswers || reason.find(pipe::kBusyText) != std::wstring::npos)) {
    return -1;
  }
  return ms;
}

// A window's two connections: its request connection welcomed and its event stream subscribed, the
// milliseconds that took (-1: refused or not answered within `limitMs`).
struct Window {
  pipe::Client requests;
  pipe::Client events;
  double ms = -1;

  bool open(const std::wstring& pipeName, DWORD limitMs) {
    const double began = steadyMilliseconds();
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    const bool welcomed = requests.connect(pipeName, limitMs) &&
                          boundedTransact(requests, helloRequest(), reply, limitMs) &&
                          proto::readReply(reply, reader, reason);
    proto::Bytes subscribed = "x";
    const bool listening = welcomed && events.connect(pipeName, limitMs) &&
                           boundedTransact(events, kindOnly(proto::Request::Subscribe), subscribed, limitMs) &&
                           subscribed.empty();
    const double spent = steadyMilliseconds() - began;
    ms = listening && spent <= limitMs ? spent : -1;
    return ms >= 0;
  }
  void close() {
    requests.close();
    events.close();
  }
};

}  // namespace corvantis::test::pipe_service
