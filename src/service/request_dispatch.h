// The service's side of every window request. What the kind's entry (request_kinds.h) says, the
// dispatcher does for every kind, in this order: it spends the request from its user's budget,
// checks every field against its bounds, lets the kind's handler read the payload, applies the
// kind's sender rule (the password step), counts the request against the kind's per-user limit,
// runs the handler's work where the entry says (the loop or the request's own thread), and records
// the change the handler says it made. A handler reads its fields, says what its request needs and
// does the work; it never applies a rule, a limit or a record itself.
// Stateless: all it touches is the request context and the host's objects.
#pragma once

#include <cstdint>
#include <string>

#include "service/pipe_server.h"
#include "service/request_checks.h"
#include "service/request_kinds.h"
#include "service/wire.h"

namespace corvantis {

namespace proto {

enum class Unlock : std::uint8_t { OpenWindow = 0, ReleaseHeld = 1, QuitWindow = 2, WatchdogOff = 3 };

}  // namespace proto

// The most log lines one reply of request 5 carries; the window asks again from its next number.
inline constexpr std::size_t kLogLinesPerReply = 1000;

// Answers one request of `client`. Never throws for a bad request; an exception of an operation
// passes through.
proto::Bytes dispatchRequest(RequestContext& context, const pipe::ClientInfo& client, const proto::Bytes& request);

// Whether every field the request carries is within its bounds (the kind's entry): empty when it
// is, else the refusal, which names the field and its bound. Reads nothing beyond the fields and
// copies no text; a request cut short or with bytes to spare is left to its handler.
std::wstring checkRequestBounds(const RequestKind& entry, proto::Reader reader);

// The reply of request 5, from the service's log: at most kLogLinesPerReply lines from `wanted`
// on, of which the client receives those it may see (clientMaySee).
proto::LogLines collectLogLines(Log& log, std::uint64_t wanted, const pipe::ClientInfo& client);

}  // namespace corvantis
