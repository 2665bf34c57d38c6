// Test support: a pipe of its own between a window and the service that passes every frame on
// unchanged and notes each request with its reply, so a test can tell what a window asks of the
// service, when, and what that spends of the user's limits. The relay's connections to the service
// are made from this process, so the service takes them for this process's own.
//
// The figures read the notes as the service counts them: every request of a standard user spends
// its kind's cost and its bytes from the user's request budget (RequestBudget), and the process
// rows a snapshot reply carries count against the user's whole lists (WholeListLimiter) over the
// rows the user may see, which the relay follows from the replies themselves: one window per relay.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "service/pipe_client.h"
#include "service/request_kinds.h"
#include "service/wire.h"

namespace corvantis::test {

class RequestRelay {
 public:
  // One request passed on and its reply.
  struct Exchange {
    std::uint64_t atMs = 0;         // GetTickCount64 as the request went on to the service
    double tookMs = 0;              // until its reply was in
    std::uint32_t kind = 0;
    std::size_t requestBytes = 0;   // the message the service reads, its kind included
    std::size_t replyBytes = 0;
    bool answered = false;          // a success came back
    std::wstring refusal;           // the reason of an error reply
    // Snapshots only: the process rows the reply carried, whether they replaced the list, and
    // whether it carried rows at all.
    std::size_t rows = 0;
    std::size_t removedRows = 0;
    bool wholeList = false;
    bool rowsChanged = false;
    std::size_t seenRows = 0;  // the rows the window holds once the reply is applied
  };

  // Serves `ownPipe` and passes its connections on to `servicePipe`.
  RequestRelay(std::wstring servicePipe, std::wstring ownPipe);
  ~RequestRelay();
  RequestRelay(const RequestRelay&) = delete;
  RequestRelay& operator=(const RequestRelay&) = delete;

  bool running() const { return listener_.joinable(); }
  const std::wstring& pipeName() const { return ownPipe_; }
  std::vector<Exchange> exchanges() const;

 private:
  void listen();
  void serve(HANDLE pipe);
  void serveEvents(HANDLE pipe, HANDLE ioEvent, const proto::Bytes& subscription);
  void note(Exchange exchange, const proto::Bytes& reply);
  // Connects to the service and keeps the connection in serviceEnds_; false when it could not or
  // the relay is ending.
  bool openService(pipe::Client& client);
  void forget(pipe::Client* client);

  const std::wstring servicePipe_;
  const std::wstring ownPipe_;
  Handle stop_;  // manual reset: ends every wait of the relay
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Exchange> exchanges_;
  std::list<std::thread> connections_;
  std::vector<pipe::Client*> serviceEnds_;  // closed at the end, so that no read waits on
  std::set<std::uint64_t> rowIds_;           // the rows the window was given, as it holds them
  std::thread listener_;
};

// What a window's requests over a span spent, by kind and in all.
struct TrafficFigures {
  struct Kind {
    std::uint64_t requests = 0;
    std::uint64_t refused = 0;  // error replies
    std::uint64_t requestBytes = 0;
    std::uint64_t replyBytes = 0;
    double budgetUnits = 0;     // what they cost the request budget
    double wholeLists = 0;      // snapshots: what their rows cost the whole-list limit
    double longestMs = 0;       // the longest round trip
  };
  double seconds = 0;
  std::array<Kind, kRequestKinds.size()> kinds{};
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;
  double budgetUnits = 0;
  double wholeLists = 0;
  // The lowest the budget and the whole-list count fell over the span, as each bucket keeps them
  // (full before the window's first request: its user has no other client).
  double lowestBudget = 0;
  double lowestWholeLists = 0;
  // The most the window spent in any one second and in any five seconds.
  double busiestSecondUnits = 0;
  double busiestFiveSecondsUnits = 0;
  std::uint64_t busiestSecondRequests = 0;

  // A table of the kinds sent, then the totals and the margins to each limit.
  std::string text() const;
};

// The figures of the exchanges in [fromMs, toMs) (GetTickCount64 times); the levels of the limits
// follow every exchange before the span as well.
TrafficFigures trafficOf(const std::vector<RequestRelay::Exchange>& exchanges, std::uint64_t fromMs,
                         std::uint64_t toMs);

}  // namespace corvantis::test
