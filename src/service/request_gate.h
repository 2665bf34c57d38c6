// The one place every window request passes through, whatever its kind. What the kind's entry
// (request_kinds.h) says is done here for every kind, in this order: the request is spent from its
// user's budget, every field is checked against its bounds, the kind's handler reads the payload
// and says what the request needs, the kind's sender rule is applied (the password step), the
// request is counted against the kind's per-user limit, the handler's work runs where the entry
// says (the loop or the request's own thread), and the change the handler says it made is
// recorded. The handlers (request_dispatch.cpp) only read their fields and do the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/password_lockout.h"
#include "service/pipe_server.h"
#include "service/request_checks.h"
#include "service/request_kinds.h"
#include "service/service_host.h"
#include "service/wire.h"

namespace corvantis {

// Whether the request is laid out as its kind's entry says, every field within its bounds: empty
// when it is, else the refusal, which names the field and its bound, or is "Malformed request." for
// bytes the fields cannot read whole (a request cut short or with bytes to spare) and for a u8
// past its last value. Reads nothing beyond the fields and copies no text. A request of another
// protocol, or one that ends before its kind's protocol field (a window older than the field), is
// left to its handler.
std::wstring checkRequestBounds(const RequestKind& entry, proto::Reader reader);

// What a handler gives once it has read its request.
struct RequestStep {
  std::optional<proto::Bytes> answer;  // answered at once: malformed, or a refusal no rule makes
  std::wstring words;      // the password step: what the password allows, as refusals say it
  std::wstring adminText;  // the administrators' rules: the refusal to anyone else
  bool guarded = true;                   // kinds whose rule covers some requests: this one's does
  std::optional<PasswordRule> narrowed;  // and the switch that decides for this payload
  // A payload that weighs more than its kind asks for this switch's password too, when the
  // kind's own rule asked for none (a settings text that changes how programs are held).
  std::optional<PasswordRule> heavier;
  std::wstring heavierWords;
  double weight = 1;  // counted against the kind's limit
  // Once the request may go on, on its own thread: an answer ends it there.
  std::function<std::optional<proto::Bytes>()> before;
  // Where the kind's entry says; work posted to the loop runs after the request is answered, so it
  // keeps nothing of the request (its gate, reader or step).
  std::function<void()> work;
  std::function<proto::Bytes()> finish;  // on the request's thread after the work: the reply
};

// One request on its way through the gate. A kind's handler is `handle`, given the kind's place in
// kRequestKinds; it reads the fields through `reader_` and the password helpers, says what the
// request needs in its step, and names the change it made with `record`.
class RequestGate {
 public:
  RequestGate(RequestContext& context, const pipe::ClientInfo& client, const proto::Bytes& request)
      : context_(context), host_(context.host), client_(client), request_(request), reader_(request) {}
  virtual ~RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Every kind is answered from its entry: a number without one is no request.
  proto::Bytes run();

 protected:
  using Step = RequestStep;

  // The kind's handler: reads the request and gives its step.
  virtual Step handle(std::size_t kindIndex) = 0;

  static Step answered(proto::Bytes reply) {
    Step step;
    step.answer = std::move(reply);
    return step;
  }
  static Step malformed() { return answered(proto::malformed()); }
  static Step refused(const std::wstring& reason) { return answered(proto::errorReply(reason)); }
  static Step succeeds(std::wstring words = {}) {
    Step step;
    step.words = std::move(words);
    step.finish = [] { return proto::success(); };
    return step;
  }

  // Reads the request's closing password text.
  void readPassword() {
    password_.text = reader_.readText();
    given_ = true;
  }
  // Reads a closing password text when the request carries one (kinds that had none before).
  void readOptionalPassword() {
    if (reader_.remaining() != 0) readPassword();
  }
  bool accepted() const { return reader_.complete(); }
  void countRefusal() {
    if (entry_ != nullptr) ++context_.refusals[static_cast<std::size_t>(entry_ - kRequestKinds.data())];
  }
  // Counts what a request turns out to carry against its kind's measured limit, while its handler
  // works (under whatever lock it holds: a refusal's pause waits until the handler is done). `room`:
  // what the whole of it would weigh (a user's whole list), which the user's count may hold.
  bool allowMeasured(double weight, double room = 0);
  // The reply of a request its work found beyond the kind's limit after all (a window's line past
  // its user's hour of text in the log): refused as the limit refuses, counted, and answered with
  // the limit's text once its pause is over.
  proto::Bytes overLimitAfterAll();

  // Says the change the request made to what the service holds (its kind, and what it was done
  // to); once the handler is done, the gate records it if the kind's entry says its requests
  // change what the service holds. The line concerns the session the lines tell of at this point.
  // `names` name what it was done to when a repeat within the minute is folded into a count; by
  // default the detail's own text.
  void record(const std::wstring& kind, const std::wstring& detail = {}, std::vector<std::wstring> names = {});

  RequestContext& context_;
  ServiceHost& host_;
  const pipe::ClientInfo& client_;
  const proto::Bytes& request_;
  proto::Reader reader_;

 private:
  struct Change {
    std::wstring kind;
    std::wstring detail;
    std::vector<std::wstring> names;
    std::uint32_t session = 0;
  };

  proto::Bytes runStep(Step& step);
  // The kind's sender rule for this request: empty when it may go on, else the refusal.
  std::wstring applyRule(const Step& step);
  std::wstring requireGiven(PasswordRule rule, const std::wstring& words);
  // Counts the request against the kind's limit; true when it is over it, answered only after the
  // limit's pause.
  bool overLimit(double weight);
  // Writes the change in the service's own file whatever the user's hour has left; a user's
  // repeats are folded a minute at a time.
  void writeRecord();

  WipedPassword password_;
  bool given_ = false;                  // the request carried a password
  const RequestKind* entry_ = nullptr;  // the kind's entry, once read
  std::optional<Change> change_;        // what the request changed, to be recorded
  std::uint32_t measuredPauseMs_ = 0;   // a measured count refused the request's share: its pause
};

}  // namespace corvantis
