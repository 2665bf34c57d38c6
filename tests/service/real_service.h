// A real service as the end-to-end tests reach it: requests over its pipe, a window's event stream,
// and the service manager's view of it (tests/service/service_run.h runs the service itself).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "service/pipe_client.h"
#include "service/proto_events.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "service/service_install.h"
#include "service/service_run.h"

namespace corvantis::test {

inline proto::Bytes kindOnly(proto::Request kind) { return proto::begin(static_cast<std::uint32_t>(kind)); }

inline std::wstring errorOf(const proto::Bytes& reply) {
  proto::Reader reader;
  std::wstring reason;
  return proto::readReply(reply, reader, reason) ? std::wstring() : reason;
}

inline SERVICE_STATUS queryStatus(const std::wstring& name) {
  SERVICE_STATUS status{};
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (service) QueryServiceStatus(service.get(), &status);
  return status;
}

inline DWORD sendControl(const std::wstring& name, DWORD control) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service) return GetLastError();
  return ControlService(service.get(), control, &status) ? NO_ERROR : GetLastError();
}

// A window's event stream: a reader thread keeps every event until the test looks for it.
class EventStream {
 public:
  ~EventStream() { close(); }
  bool open(const std::wstring& pipeName) {
    proto::Bytes reply;
    if (!client_.connect(pipeName, 5000) || !client_.transact(kindOnly(proto::Request::Subscribe), reply)) return false;
    reader_ = std::thread([this] {
      proto::Bytes message;
      while (client_.readMessage(message)) {
        proto::EventMessage event;
        if (!proto::readEvent(message, event)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
      }
    });
    return true;
  }
  void close() {
    client_.close();
    if (reader_.joinable()) reader_.join();
  }
  std::size_t count(const std::function<bool(const proto::EventMessage&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match));
  }
  // The first event that matches, waiting up to `ms`.
  bool await(const std::function<bool(const proto::EventMessage&)>& match, proto::EventMessage& found,
             std::uint32_t ms) {
    return within(ms, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const proto::EventMessage& event : events_) {
        if (match(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
  }

 private:
  pipe::Client client_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<proto::EventMessage> events_;
};

class RealService : public ServiceRun {
 protected:
  // Installs the service (the watchdog starts monitoring), waits until it serves and monitors, and
  // subscribes to its events.
  void installServing(pipe::Client& client, EventStream& events) {
    ASSERT_TRUE(writeConfig(config_));
    ASSERT_EQ(service::install(executable_), L"");
    proto::Welcome welcome;
    ASSERT_TRUE(hello(client, welcome));
    ASSERT_TRUE(welcome.status.running);
    ASSERT_TRUE(events.open(config_.pipe));
  }

  RealService(const std::wstring& tag, const std::wstring& executableName) : ServiceRun(tag, executableName) {}

  proto::Bytes send(pipe::Client& client, const proto::Bytes& request) {
    proto::Bytes reply;
    if (!client.connected.load() && !client.connect(config_.pipe, 10000)) return {};
    if (!client.transact(request, reply)) return {};
    return reply;
  }

  // The rows of the service's activity list, as a window's snapshot gets them; false when the
  // request failed.
  bool processRows(pipe::Client& client, std::vector<ProcessRow>& rows) {
    proto::Bytes request = kindOnly(proto::Request::Snapshot);
    proto::writeU64(request, 0);
    proto::writeU64(request, 0);
    proto::Reader reader;
    std::wstring reason;
    const proto::Bytes reply = send(client, request);
    if (!proto::readReply(reply, reader, reason)) return false;
    rows = proto::readSnapshot(reader).processRows;
    return true;
  }

  // A window's answer on a held row (1: allow once, 7: terminate); the service's refusal, empty
  // when it took it.
  std::wstring answer(pipe::Client& client, std::uint8_t code, std::uint64_t row) {
    proto::Bytes request = kindOnly(proto::Request::Answer);
    proto::writeU8(request, code);
    proto::writeU64(request, row);
    proto::writeBool(request, false);
    proto::writeBool(request, false);
    proto::writeText(request, L"");
    return errorOf(send(client, request));
  }

  // Hello until the service has launched its host.
  bool hello(pipe::Client& client, proto::Welcome& welcome) {
    proto::Bytes request = kindOnly(proto::Request::Hello);
    proto::writeHello(request, proto::Hello{L"2.1.128", proto::protocolVersion, {}});
    return within(30000, [&] {
      const proto::Bytes reply = send(client, request);
      proto::Reader reader;
      std::wstring reason;
      if (!proto::readReply(reply, reader, reason)) return false;
      welcome = proto::readWelcome(reader);
      return reader.complete();
    });
  }
};

}  // namespace corvantis::test
