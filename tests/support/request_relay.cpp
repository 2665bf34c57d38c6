/*
 * Accepts pipe connections on a listener thread, gives each its own thread that forwards frames to
 * the service, and records each round trip that brings a reply. An ordinary connection carries
 * requests and replies in turn, while a subscription becomes a one-way stream that is not
 * recorded. The threads share the records, the open service clients and the known row ids under
 * one mutex. Shutdown keeps an order: stop event, listener, service clients, connection threads.
 * The recorded exchanges are later replayed in time order through two refilling buckets to work
 * out what was spent, and printed as a table.
 */
#include "support/request_relay.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/text.h"
#include "service/pipe_frames.h"
#include "service/proto_records.h"
#include "service/request_limiter.h"

namespace corvantis::test {

namespace {

constexpr std::uint32_t kServiceConnectMs = 5000;
constexpr long long kWriteTimeoutMs = 30000;

// Overlapped mode lets one wait cover both the pipe and the stop event. In byte mode the pipe
// keeps no message boundaries; the frames carry them.
Handle makeInstance(const std::wstring& name) {
  return Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536,
                                 65536, 0, nullptr));
}

// Reads the first four bytes as a little-endian number: 05 01 00 00 gives 5 + 256 = 261. A shorter
// message gives 0. The cast through unsigned char keeps a byte such as 0x80 from being
// sign-extended into the upper bits.
std::uint32_t kindOf(const proto::Bytes& message) {
  if (message.size() < 4) return 0;
  const auto byte = [&message](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

// A bucket as UserRequestLimiter keeps one, full at the start.
struct Bucket {
  double burst;
  double everyMs;
  double left;
  std::uint64_t last;
  double lowest;
  // `room`: what the count may hold at this spending when more than the burst (a user's whole list).
  void spend(std::uint64_t at, double cost, double room = 0) {
    // One unit comes back per `everyMs`, up to the cap. With a burst of 10, 100 ms per unit and 4
    // left, 300 ms later the level is 7, and after 1000 ms it stops at 10. The test also keeps an
    // earlier `at` from wrapping the unsigned difference.
    if (at > last) left = std::min(std::max(burst, room), left + static_cast<double>(at - last) / everyMs);
    last = std::max(last, at);
    // The level may fall below zero: the bucket measures the spending and refuses nothing.
    left -= cost;
    lowest = std::min(lowest, left);
  }
};

}  // namespace

RequestRelay::RequestRelay(std::wstring servicePipe, std::wstring ownPipe)
    : servicePipe_(std::move(servicePipe)), ownPipe_(std::move(ownPipe)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The first instance exists before the constructor returns, so a client can open the pipe at
  // once. Without it or the stop event no thread starts, and running() stays false.
  Handle first = makeInstance(ownPipe_);
  if (!first || !stop_) return;
  listener_ = std::thread([this, instance = first.release()] {
    Handle listening(instance);
    while (true) {
      Handle connected = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected.get();
      bool admitted = ConnectNamedPipe(listening.get(), &overlapped) != FALSE;
      if (!admitted) {
        const DWORD error = GetLastError();
        // A client that came between the creation of the instance and this call is already
        // connected. The event is not signalled for it, so waiting here would hang.
        if (error == ERROR_PIPE_CONNECTED) {
          admitted = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE waits[2] = {stop_.get(), connected.get()};
          DWORD bytes = 0;
          // The stop event comes first because the lowest signalled index is reported: when both
          // are set, the stop wins.
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            CancelIo(listening.get());
            // Waits until the cancelled connect has really ended, because the system may write to
            // `overlapped` on this stack until then.
            GetOverlappedResult(listening.get(), &overlapped, &bytes, TRUE);
            return;
          }
          admitted = GetOverlappedResult(listening.get(), &overlapped, &bytes, FALSE) != FALSE;
        }
      }
      // A connect that completed at once skipped the wait above, so the stop is looked at here for
      // that path too.
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      // The next instance listens before this one is served, so a second connection finds one.
      Handle next = makeInstance(ownPipe_);
      if (admitted) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ownership of the instance passes to the new thread, where serve() wraps the raw handle
        // again. The thread object stays in the list until the destructor joins it.
        connections_.emplace_back([this, served = listening.release()] { serve(served); });
      }
      // With no further instance the relay accepts no more connections; those already being served
      // go on.
      if (!next) return;
      listening = std::move(next);
    }
  });
}

RequestRelay::~RequestRelay() {
  if (stop_) SetEvent(stop_.get());
  // Joined before connections_ is walked, since the listener is what adds to that list.
  if (listener_.joinable()) listener_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing a client ends a read that waits on the service. The lock keeps forget() from
    // returning meanwhile, so each pointer in the list still refers to a live client on its
    // thread's stack.
    for (pipe::Client* client : serviceEnds_) client->close();
  }
  // No new connection is served once the listener is gone; those served end on the stop.
  for (std::thread& connection : connections_) connection.join();
}

std::vector<RequestRelay::Exchange> RequestRelay::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

bool RequestRelay::openService(pipe::Client& client) {
  // Connecting may take up to kServiceConnectMs, so it happens before the lock is taken and does
  // not hold up the other connections.
  if (!client.connect(servicePipe_, kServiceConnectMs)) return false;
  // The end closes every connection it knows of once it has set the stop: one opened after that
  // is not kept.
  std::lock_guard<std::mutex> lock(mutex_);
  if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return false;
  serviceEnds_.push_back(&client);
  return true;
}

// Has to run before the client goes out of scope, or the destructor would close a dangling
// pointer. For a client that openService() did not keep, it removes nothing.
void RequestRelay::forget(pipe::Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(serviceEnds_, client);
}

void RequestRelay::serve(HANDLE served) {
  Handle pipe(served);
  Handle ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ioEvent) return;
  pipe::FrameReader reader;
  pipe::FrameReader::Limits limits;
  limits.maxLength = pipe::kRequestLimit;
  proto::Bytes request;
  if (!reader.read(pipe.get(), request, limits, stop_.get(), ioEvent.get())) return;
  // A subscription is the bare four-byte kind with no body. The first frame alone decides which
  // way the connection is served.
  if (request.size() == 4 && kindOf(request) == kSubscribeKind) {
    serveEvents(pipe.get(), ioEvent.get(), request);
    return;
  }
  pipe::Client service;
  if (openService(service)) {
    // The first request has already been read above, hence the test at the end of the loop.
    do {
      Exchange exchange;
      exchange.kind = kindOf(request);
      exchange.requestBytes = request.size();
      // Two clocks: the tick count places the request in a span that trafficOf() is given, and the
      // steady clock measures the round trip.
      exchange.atMs = GetTickCount64();
      const double began = steadyMilliseconds();
      proto::Bytes reply;
      // A round trip that fails leaves no record and ends the connection.
      if (!service.transact(request, reply)) break;
      exchange.tookMs = steadyMilliseconds() - began;
      // Noted before the reply is passed on, so a test that sees the window react to a reply
      // already finds its exchange in exchanges().
      note(std::move(exchange), reply);
      if (!pipe::writeFrame(pipe.get(), reply, stop_.get(), ioEvent.get(), kWriteTimeoutMs)) break;
    } while (reader.read(pipe.get(), request, limits, stop_.get(), ioEvent.get()));
  }
  forget(&service);
}

// Sends the subscription once, then copies frames from the service to the window until either side
// fails. Nothing more is read from the window's pipe here.
void RequestRelay::serveEvents(HANDLE pipe, HANDLE ioEvent, const proto::Bytes& subscription) {
  pipe::Client service;
  if (openService(service) && service.writeMessage(subscription)) {
    proto::Bytes frame;
    while (service.readMessage(frame) && pipe::writeFrame(pipe, frame, stop_.get(), ioEvent, kWriteTimeoutMs)) {
    }
  }
  forget(&service);
}

void RequestRelay::note(Exchange exchange, const proto::Bytes& reply) {
  exchange.replyBytes = reply.size();
  proto::Reader reader;
  std::wstring reason;
  // The reply is decoded before the lock is taken, so a large snapshot does not block the other
  // connections.
  exchange.answered = proto::readReply(reply, reader, reason);
  proto::Snapshot snapshot;
  const bool isSnapshot = exchange.answered && exchange.kind == static_cast<std::uint32_t>(proto::Request::Snapshot);
  if (isSnapshot) snapshot = proto::readSnapshot(reader);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exchange.answered) exchange.refusal = std::move(reason);
  if (isSnapshot) {
    if (snapshot.processRowsChanged) {
      exchange.rowsChanged = true;
      exchange.rows = snapshot.processRows.size();
      exchange.removedRows = snapshot.removedRowIds.size();
      exchange.wholeList = !snapshot.processRowsAsChanges || snapshot.processRowsWhole;
      // The order matters: clear for a whole list, then erase, then insert, so an id both removed
      // and carried ends up present. With {1, 2, 3} held, a change that removes 2 and carries 3
      // and 4 leaves {1, 3, 4}, and seenRows is 3.
      if (exchange.wholeList) rowIds_.clear();
      for (std::uint64_t id : snapshot.removedRowIds) rowIds_.erase(id);
      for (const ProcessRow& row : snapshot.processRows) rowIds_.insert(row.id);
    }
    exchange.seenRows = rowIds_.size();
  }
  exchanges_.push_back(std::move(exchange));
}

TrafficFigures trafficOf(const std::vector<RequestRelay::Exchange>& exchanges, std::uint64_t fromMs,
                         std::uint64_t toMs) {
  TrafficFigures figures;
  // Needs toMs >= fromMs, since the difference is unsigned.
  figures.seconds = static_cast<double>(toMs - fromMs) / 1000.0;
  std::vector<RequestRelay::Exchange> sent;
  for (const RequestRelay::Exchange& exchange : exchanges) {
    if (exchange.atMs < toMs) sent.push_back(exchange);
  }
  // Exchanges are noted when their reply is in, so with parallel connections a slow request can
  // stand behind one sent later. Requests of the same millisecond keep their noted order.
  std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.atMs < b.atMs; });
  // The buckets follow every request before the span too; they are full before the first.
  const std::uint64_t first = sent.empty() ? fromMs : std::min(fromMs, sent.front().atMs);
  Bucket budget{RequestBudget::kBurst, static_cast<double>(RequestBudget::kEveryMs), RequestBudget::kBurst, first,
                RequestBudget::kBurst};
  Bucket lists{WholeListLimiter::kBurst, static_cast<double>(WholeListLimiter::kEveryMs), WholeListLimiter::kBurst,
               first, WholeListLimiter::kBurst};
  std::vector<RequestRelay::Exchange> span;
  std::vector<double> costs;
  for (const RequestRelay::Exchange& exchange : sent) {
    const bool inSpan = exchange.atMs >= fromMs;
    // Before the first request of the span is charged, both buckets are refilled up to its start,
    // and their lowest levels begin anew from there.
    if (inSpan && span.empty()) {
      // The lowest levels are those of the span.
      budget.spend(fromMs, 0);
      lists.spend(fromMs, 0);
      budget.lowest = budget.left;
      lists.lowest = lists.left;
    }
    const RequestKind* entry = requestKind(exchange.kind);
    // A request the budget refused spent nothing; one answered spent its reply's bytes too, unless
    // its kind counts what its replies carry against a limit of its own.
    double cost = 0;
    if (exchange.refusal != kRequestBudgetText) {
      // A kind missing from the table is charged one unit plus the cost of its bytes.
      cost = entry != nullptr ? RequestBudget::costOf(*entry, exchange.requestBytes)
                              : 1 + RequestBudget::costOf(exchange.requestBytes);
      if (exchange.answered && entry != nullptr && !limitMeasured(entry->limit)) {
        cost += RequestBudget::costOf(exchange.replyBytes);
      }
    }
    budget.spend(exchange.atMs, cost);
    const double share = exchange.rowsChanged ? WholeListLimiter::costOf(exchange.rows) : 0;
    // The cap rises to the cost of the full list when that is more than the burst. With a burst of
    // 2 and a list costing 3, the count may refill to 3.
    if (exchange.rowsChanged) lists.spend(exchange.atMs, share, WholeListLimiter::costOf(exchange.seenRows));
    if (!inSpan) continue;
    span.push_back(exchange);
    costs.push_back(cost);
    figures.budgetUnits += cost;
    figures.wholeLists += share;
    ++figures.requests;
    figures.refused += exchange.answered ? 0 : 1;
    // One of no kind is counted in the totals only.
    if (entry == nullptr) continue;
    // `entry` points into kRequestKinds, so its distance from the start is the index of the kind.
    TrafficFigures::Kind& kind = figures.kinds[static_cast<std::size_t>(entry - kRequestKinds.data())];
    ++kind.requests;
    kind.refused += exchange.answered ? 0 : 1;
    kind.requestBytes += exchange.requestBytes;
    kind.replyBytes += exchange.replyBytes;
    kind.budgetUnits += cost;
    kind.wholeLists += share;
    kind.longestMs = std::max(kind.longestMs, exchange.tookMs);
  }
  // No request fell in the span: the lowest levels are then those at its start, refilled since the
  // last request before it.
  if (span.empty()) {
    budget.spend(fromMs, 0);
    lists.spend(fromMs, 0);
    budget.lowest = budget.left;
    lists.lowest = lists.left;
  }
  figures.lowestBudget = budget.lowest;
  figures.lowestWholeLists = lists.lowest;
  // The busiest stretches, over every stretch that begins with a request.
  for (std::size_t first = 0; first < span.size(); ++first) {
    double second = 0;
    double five = 0;
    std::uint64_t inSecond = 0;
    for (std::size_t i = first; i < span.size() && span[i].atMs - span[first].atMs < 5000; ++i) {
      five += costs[i];
      if (span[i].atMs - span[first].atMs < 1000) {
        second += costs[i];
        ++inSecond;
      }
    }
    figures.busiestSecondUnits = std::max(figures.busiestSecondUnits, second);
    figures.busiestFiveSecondsUnits = std::max(figures.busiestFiveSecondsUnits, five);
    figures.busiestSecondRequests = std::max(figures.busiestSecondRequests, inSecond);
  }
  return figures;
}

std::string TrafficFigures::text() const {
  std::string out;
  char line[320];
  // An empty span counts as one second, which keeps the rates from dividing by zero.
  const double span = seconds > 0 ? seconds : 1;
  std::snprintf(line, sizeof(line), "  %-20s %8s %8s %9s %9s %10s %12s %12s %9s %8s\n", "kind", "requests", "per s",
                "units", "units/s", "lists", "request B", "reply B", "max ms", "refused");
  out += line;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const Kind& kind = kinds[i];
    if (kind.requests == 0) continue;
    std::snprintf(line, sizeof(line), "  %-20s %8llu %8.2f %9.1f %9.2f %10.4f %12llu %12llu %9.1f %8llu\n",
                  kRequestKinds[i].name, static_cast<unsigned long long>(kind.requests),
                  static_cast<double>(kind.requests) / span, kind.budgetUnits, kind.budgetUnits / span, kind.wholeLists,
                  static_cast<unsigned long long>(kind.requestBytes), static_cast<unsigned long long>(kind.replyBytes),
                  kind.longestMs, static_cast<unsigned long long>(kind.refused));
    out += line;
  }
  std::snprintf(line, sizeof(line), "  %-20s %8llu %8.2f %9.1f %9.2f %10.4f\n", "all",
                static_cast<unsigned long long>(requests), static_cast<double>(requests) / span, budgetUnits,
                budgetUnits / span, wholeLists);
  out += line;
  // Turns milliseconds per unit into units per second: 50 ms would give 20/s, and 100 units spent
  // in 10 s would be 50% of that. Above 100% the window lives off the burst.
  const double refill = 1000.0 / static_cast<double>(RequestBudget::kEveryMs);
  std::snprintf(line, sizeof(line),
                "  budget: %.1f units in %.1f s = %.2f/s of a refill of %.1f/s (%.1f%%); busiest second %.1f units "
                "(%llu requests), busiest 5 s %.1f units; lowest level %.1f of %.0f\n",
                budgetUnits, seconds, budgetUnits / span, refill, 100.0 * budgetUnits / span / refill,
                busiestSecondUnits, static_cast<unsigned long long>(busiestSecondRequests), busiestFiveSecondsUnits,
                lowestBudget, RequestBudget::kBurst);
  out += line;
  const double listRefill = 1000.0 / static_cast<double>(WholeListLimiter::kEveryMs);
  std::snprintf(line, sizeof(line),
                "  whole lists: %.4f in %.1f s = %.4f/s of a refill of %.3f/s (%.1f%%); lowest level %.4f of %.0f\n",
                wholeLists, seconds, wholeLists / span, listRefill, 100.0 * wholeLists / span / listRefill,
                lowestWholeLists, WholeListLimiter::kBurst);
  out += line;
  return out;
}

}  // namespace corvantis::test
