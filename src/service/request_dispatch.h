// The service's side of every window request: the handler of each kind, which reads its fields,
// says what its request needs and does the work. What the kind's entry says (budget, bounds, sender
// rule, limit, where the work runs, record) is applied to every kind in one place, the request gate
// (request_gate.h); a handler never applies a rule, a limit or a record itself.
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

// The reply of request 5, from the service's log: at most kLogLinesPerReply lines from `wanted`
// on, of which the client receives those it may see (clientMaySee).
proto::LogLines collectLogLines(Log& log, std::uint64_t wanted, const pipe::ClientInfo& client);

}  // namespace corvantis
