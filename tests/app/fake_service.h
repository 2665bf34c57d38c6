// A stand-in for the service at the other end of the pipe: a real pipe server in the test process
// that keeps every request it is sent and answers each with a function the test chooses. The link's
// trust test is told to accept it (the real test wants the installed service).
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/service_link.h"
#include "service/pipe_server.h"
#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "service/wire.h"

namespace corvantis::test {

class FakeService {
 public:
  // The answer to one request: its kind and a reader on the payload after the kind.
  using Answer = std::function<proto::Bytes(std::uint32_t kind, proto::Reader& payload)>;

  explicit FakeService(std::wstring pipeName) : pipeName_(std::move(pipeName)) {
    previousCheck_ = test_seams::setServerCheck([](std::uint32_t) { return true; });
  }
  ~FakeService() {
    server_.stop();
    test_seams::setServerCheck(previousCheck_);
  }

  bool start() {
    return server_.start(
        pipeName_, 2, [this](const pipe::ClientInfo&, const proto::Bytes& request) { return handle(request); },
        [this](const pipe::ClientInfo&, bool connected) {
          std::lock_guard<std::mutex> lock(mutex_);
          subscribers_ += connected ? 1 : -1;
        });
  }
  void stop() { server_.stop(); }
  // Starts the fake and connects the link to it (the link's requests are then forgotten).
  bool startAndConnect(ServiceLink& link) {
    link.pipeName = pipeName_;
    proto::Welcome welcome;
    std::wstring reason;
    const bool connected =
        start() && link.connect(5000, proto::Hello{L"2.1.128", proto::protocolVersion, {}}, welcome, reason);
    forget();
    return connected;
  }
  const std::wstring& pipeName() const { return pipeName_; }

  // Replaces the answers (every kind but the hello, which welcomes unless `welcome` says otherwise).
  void answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  void welcome(Answer hello) {
    std::lock_guard<std::mutex> lock(mutex_);
    hello_ = std::move(hello);
  }
  void broadcast(const proto::Bytes& message) { server_.broadcast(message); }
  int subscribers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_;
  }

  // Every request received so far, whole (kind first).
  std::vector<proto::Bytes> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::uint32_t> kinds() {
    std::vector<std::uint32_t> out;
    for (const proto::Bytes& request : requests()) out.push_back(kindOf(request));
    return out;
  }
  // The requests of one kind, each as a reader's worth of payload (kind removed).
  std::vector<proto::Bytes> payloadsOf(proto::Request kind) {
    std::vector<proto::Bytes> out;
    for (const proto::Bytes& request : requests()) {
      if (kindOf(request) == static_cast<std::uint32_t>(kind)) out.push_back(request.substr(4));
    }
    return out;
  }
  // One payload of a kind, kept alive by the fake so that a reader may stand on it; empty when
  // there is no such request.
  const proto::Bytes& payloadOf(proto::Request kind, std::size_t index = 0) {
    std::vector<proto::Bytes> all = payloadsOf(kind);
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(index < all.size() ? all[index] : proto::Bytes());
    return kept_.back();
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

  static std::uint32_t kindOf(const proto::Bytes& request) {
    proto::Reader reader(request);
    return reader.readU32();
  }

 private:
  proto::Bytes handle(const proto::Bytes& request) {
    Answer answer;
    Answer hello;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      answer = answer_;
      hello = hello_;
    }
    proto::Reader reader(request);
    const std::uint32_t kind = reader.readU32();
    if (kind == static_cast<std::uint32_t>(proto::Request::Hello)) {
      if (hello) return hello(kind, reader);
      proto::Welcome record;
      record.version = L"9.9.9";
      proto::Bytes payload;
      proto::writeWelcome(payload, record);
      return proto::success(payload);
    }
    return answer ? answer(kind, reader) : proto::success();
  }

  std::wstring pipeName_;
  pipe::Server server_;
  test_seams::ServerCheck previousCheck_;
  std::mutex mutex_;
  std::vector<proto::Bytes> requests_;
  std::deque<proto::Bytes> kept_;
  Answer answer_;
  Answer hello_;
  int subscribers_ = 0;
};

}  // namespace corvantis::test
