/*
 * Sends the window's log lines and clears to the service and brings the service's lines back. A
 * hook set by attach builds one request per line and enqueue puts it in the outbox, from which
 * sendLoop takes one at a time and sends it on the link. In the other direction sync asks for
 * lines from a number on and hands the answer to the log. The outbox's mutex guards the queue and
 * both flags; the two line numbers have no lock, so sync and clear belong on one thread.
 */
#include "app/remote_log.h"

#include <chrono>
#include <utility>

#include "service/request_dispatch.h"

namespace corvantis {

RemoteLog::RemoteLog(ServiceLink& serviceLink, Log& log) : link(&serviceLink), log_(log) {}

RemoteLog::~RemoteLog() {
  log_.setRemote({}, {});
  {
    std::lock_guard<std::mutex> lock(outbox_->mutex);
    // Set under the lock, so the sender cannot test its wait condition and then miss the
    // notification. The loop looks at this flag before the queue, so requests still waiting are
    // not sent.
    outbox_->ending = true;
  }
  outbox_->wake.notify_all();
  if (sender_.joinable()) sender_.join();
}

void RemoteLog::enqueue(Outbox& outbox, proto::Bytes request) {
  {
    std::lock_guard<std::mutex> lock(outbox.mutex);
    // A line that cannot be sent is lost; the window learns soon enough that the link is.
    if (outbox.ending || outbox.waiting.size() >= kMaxWaiting) return;
    outbox.waiting.push_back(std::move(request));
  }
  outbox.wake.notify_one();
}

void RemoteLog::attach() {
  std::shared_ptr<Outbox> outbox = outbox_;
  log_.setRemote(
      [outbox](Level level, const std::wstring& text) {
        proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::LogWrite));
        proto::writeU8(request, static_cast<std::uint8_t>(level));
        proto::writeText(request, text);
        enqueue(*outbox, std::move(request));
      },
      [this] { clear(); });
  // The thread outlives a detach, so a later attach finds it joinable and reuses it.
  if (!sender_.joinable()) sender_ = std::thread(&RemoteLog::sendLoop, this);
}

void RemoteLog::detach() {
  log_.setRemote({}, {});
  log_.setPath(L"");
  // Holding the returned lock keeps new requests out between the wait and the emptying. A request
  // the sender already took is no longer in the queue and still goes out.
  std::unique_lock<std::mutex> lock = waitUntilSent();
  outbox_->waiting.clear();
}

std::unique_lock<std::mutex> RemoteLog::waitUntilSent() {
  std::unique_lock<std::mutex> lock(outbox_->mutex);
  // An empty queue is not enough: sendLoop removes a request before sending it, so the last one
  // may still be under way.
  outbox_->drained.wait_for(lock, std::chrono::milliseconds(kSendWaitMs),
                            [this] { return outbox_->waiting.empty() && !outbox_->sending; });
  return lock;
}

bool RemoteLog::clear() {
  // The lines written before the clear are cleared with the others.
  waitUntilSent();
  std::wstring reason;
  if (!link->requestClear(proto::Request::LogClear, sendClear, reason)) {
    log_.write(Level::Warning, L"Logs: the log was not cleared (" + reason + L").");
    return false;
  }
  sync();
  return true;
}

void RemoteLog::sendLoop() {
  Outbox& outbox = *outbox_;
  while (true) {
    proto::Bytes request;
    {
      std::unique_lock<std::mutex> lock(outbox.mutex);
      outbox.wake.wait(lock, [&] { return outbox.ending || !outbox.waiting.empty(); });
      if (outbox.ending) return;
      request = std::move(outbox.waiting.front());
      outbox.waiting.pop_front();
      // Set in the same locked step as the removal, so waitUntilSent cannot find the queue empty
      // and miss this request.
      outbox.sending = true;
    }
    std::wstring reason;
    // Sent without the lock, so writers can go on queueing while the service is slow. A failed
    // request is not queued again.
    link->request(request, reason);
    {
      std::lock_guard<std::mutex> lock(outbox.mutex);
      outbox.sending = false;
    }
    outbox.drained.notify_all();
  }
}

bool RemoteLog::sync() {
  proto::Bytes message = proto::begin(static_cast<std::uint32_t>(proto::Request::LogLines));
  proto::writeU64(message, nextSeq);
  proto::Bytes reply;
  proto::Reader reader;
  std::wstring reason;
  if (!link->transact(message, reply, reader, reason)) return false;
  proto::LogLines answer = proto::readLogLines(reader);
  if (reader.failed) return false;
  // With nextSeq 120, an answer covering 50 to 125 continues the ring. One starting at 130 leaves
  // a gap, and one ending at 8 means the numbering began again; both take the branch below.
  const bool continues = nextSeq != 0 && nextSeq >= answer.firstSeq && nextSeq <= answer.nextSeq;
  if (!continues) {
    // The first sync, a restarted service, or a window further behind than the service keeps.
    log_.appendRemote(answer.firstSeq, answer.nextSeq, std::move(answer.lines), true);
  } else if (!answer.lines.empty() || answer.nextSeq != nextSeq || answer.firstSeq != firstSeq) {
    log_.appendRemote(answer.firstSeq, answer.nextSeq, std::move(answer.lines), false);
  }
  firstSeq = answer.firstSeq;
  nextSeq = answer.nextSeq;
  return true;
}

}  // namespace corvantis
