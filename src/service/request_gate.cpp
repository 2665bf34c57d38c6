/*
 * Takes one request from its raw bytes to its reply, with the kind's table entry deciding at each
 * step. run() finds the entry, spends the budget, has the fields measured, lets handle() turn them
 * into a Step and passes that to runStep(). The checks hand back a text, and an empty one means
 * the request may go on. Two things outlast the handler: change_, which writeRecord() reads at the
 * end, and measuredPauseMs_, which runStep() waits out. entry_ has to be set before runStep(),
 * which reads the rule, the limit and the loop from it.
 */
#include "service/request_gate.h"

#include <windows.h>

#include <atomic>

#include "core/log.h"
#include "core/text.h"
#include "service/request_limiter.h"

namespace corvantis {

namespace {

using proto::Bytes;
using proto::Reader;

// ---- Bounds ----

std::wstring tooLong(const wchar_t* name, std::uint32_t bound) {
  // The promise that nothing was changed holds because the bounds are checked before the handler
  // runs.
  return std::wstring(L"The ") + name + L" is too long: at most " + formatCount(bound) +
         L" characters. Nothing was changed.";
}
std::wstring tooMany(const wchar_t* name, std::uint32_t bound) {
  return std::wstring(L"Too many ") + name + L": at most " + formatCount(bound) + L". Nothing was changed.";
}
std::wstring itemTooLong(const wchar_t* name, std::uint32_t bound) {
  return std::wstring(L"One of the ") + name + L" is too long: at most " + formatCount(bound) +
         L" characters each. Nothing was changed.";
}
std::wstring tooLongTogether(const wchar_t* name, std::uint32_t bound) {
  return std::wstring(L"The ") + name + L" are too long together: at most " + formatCount(bound) +
         L" characters. Nothing was changed.";
}

// Skips one text without copying it; its length, added to `units`. `cut` when the request ends
// inside it.
std::uint32_t skipText(Reader& reader, std::uint64_t& units, bool& cut) {
  const std::uint32_t count = reader.readU32();
  // Dividing what remains, rather than doubling the count, keeps a huge count from overflowing.
  // With 8 bytes left a count of 4 fits (8 / 2 = 4) and a count of 5 is cut.
  if (reader.failed || reader.remaining() / 2 < count) {
    cut = true;
    return 0;
  }
  reader.cursor += 2 * static_cast<std::size_t>(count);
  // Summed in 64 bits, so that many 32-bit counts cannot wrap round to a small total and slip
  // under maxTotalUnits.
  units += count;
  return count;
}

}  // namespace

// The reader is taken by value: the walk moves a copy, and the gate's own reader still stands at
// the first field when the handler starts. A bound stepped past does not end the walk, because the
// layout of the rest still decides which refusal is given.
std::wstring checkRequestBounds(const RequestKind& entry, Reader reader) {
  // The first bound stepped past, told only of a request laid out as its kind's: anything else is
  // malformed.
  std::wstring refusal;
  bool cut = false;
  bool outOfRange = false;  // a u8 past its last value
  const auto note = [&refusal](std::wstring text) {
    if (refusal.empty()) refusal = std::move(text);
  };
  // Where the protocol field is, if the kind has one: a request that ends before it is of a
  // protocol older than the field, which its handler answers.
  std::size_t protocolAt = entry.fieldCount;
  for (std::size_t i = 0; i < entry.fieldCount && protocolAt == entry.fieldCount; ++i) {
    if (entry.fields[i].type == FieldType::Protocol) protocolAt = i;
  }
  for (std::size_t i = 0; i < entry.fieldCount && !cut && !reader.failed; ++i) {
    const RequestField& field = entry.fields[i];
    // Hello has its protocol at place 1, so a request ending before its version (i = 0) or right
    // after it (i = 1) is left to the handler. One ending after the protocol is not: its list of
    // folders is missing, which is malformed.
    if (i <= protocolAt && protocolAt < entry.fieldCount && reader.remaining() == 0) return refusal;
    if (field.optional && reader.remaining() == 0) break;
    std::uint64_t units = 0;
    switch (field.type) {
      case FieldType::U8:
        if (reader.readU8() > field.maxValue) outOfRange = true;
        break;
      case FieldType::Bool:
        reader.readU8();
        break;
      case FieldType::U32:
        reader.readU32();
        break;
      case FieldType::U64:
        reader.readU64();
        break;
      case FieldType::Protocol:
        // Another protocol's request: its handler says so, whatever follows.
        if (reader.readU32() != proto::protocolVersion && !reader.failed) return refusal;
        break;
      case FieldType::Text:
        if (skipText(reader, units, cut) > field.maxUnits) note(tooLong(field.name, field.maxUnits));
        break;
      case FieldType::TextList: {
        const std::uint32_t count = reader.readU32();
        if (count > field.maxItems) note(tooMany(field.name, field.maxItems));
        // The count is not compared with the bytes left, but a false one costs little: the first
        // text that cannot be read ends the loop.
        for (std::uint32_t item = 0; item < count && !cut && !reader.failed; ++item) {
          if (skipText(reader, units, cut) > field.maxUnits) note(itemTooLong(field.name, field.maxUnits));
        }
        if (units > field.maxTotalUnits) note(tooLongTogether(field.name, field.maxTotalUnits));
        break;
      }
      case FieldType::Ids: {
        const std::uint32_t count = reader.readU32();
        // Each id takes 8 bytes: with 20 left, 20 / 8 = 2, so a count of 3 is cut.
        if (reader.failed || reader.remaining() / 8 < count) {
          cut = true;
          break;
        }
        if (count > field.maxItems) note(tooMany(field.name, field.maxItems));
        reader.cursor += 8 * static_cast<std::size_t>(count);
        break;
      }
      case FieldType::TextPairs: {
        std::uint64_t pairs = 0;
        // No count is sent, so the pairs run to the end of the message. An odd number of texts
        // fails on the missing half and is malformed; no bytes at all is an empty list. maxItems
        // counts pairs, while the total takes in both halves.
        while (reader.remaining() > 0 && !cut) {
          ++pairs;
          for (int half = 0; half < 2 && !cut; ++half) {
            if (skipText(reader, units, cut) > field.maxUnits) note(itemTooLong(field.name, field.maxUnits));
          }
        }
        if (pairs > field.maxItems) note(tooMany(field.name, field.maxItems));
        if (units > field.maxTotalUnits) note(tooLongTogether(field.name, field.maxTotalUnits));
        break;
      }
    }
  }
  // Malformed outranks a bound: a request with a text too long and a byte to spare is told only
  // that it is malformed.
  if (cut || outOfRange || reader.failed || reader.remaining() != 0) return proto::kMalformedText;
  return refusal;
}

Bytes RequestGate::run() {
  if (reader_.remaining() < 4) return proto::malformed();
  entry_ = requestKind(reader_.readU32());
  // Whatever it is, a standard user's request spends from the user's budget first.
  if (!client_.isAdmin) {
    // A number without an entry has no cost of its own, so it pays 1 plus the share for its size.
    const double cost =
        entry_ != nullptr ? RequestBudget::costOf(*entry_, request_.size()) : 1 + RequestBudget::costOf(request_.size());
    if (!context_.budget.allow(client_, cost, host_.tickCount())) {
      countRefusal();
      pauseRefusal(context_.budget.refusalPauseFor(cost));
      return proto::errorReply(kRequestBudgetText);
    }
  }
  // Subscribe never comes here (the pipe server takes it).
  if (entry_ == nullptr || entry_->sender == SenderRule::PipeServer) {
    return proto::errorReply(proto::kUnknownRequestText);
  }
  const std::wstring outOfBounds = checkRequestBounds(*entry_, reader_);
  if (!outOfBounds.empty()) return proto::errorReply(outOfBounds);
  // The entry's distance from the start of the table is its place there, not its wire number:
  // LogLines is number 5 at place 4.
  Step step = handle(static_cast<std::size_t>(entry_ - kRequestKinds.data()));
  Bytes reply = runStep(step);
  writeRecord();
  return reply;
}

Bytes RequestGate::runStep(Step& step) {
  if (step.answer) return std::move(*step.answer);
  // The rule comes before the limit, so a request refused for its password uses up none of the
  // user's limit.
  const std::wstring refusal = applyRule(step);
  if (!refusal.empty()) return proto::errorReply(refusal);
  if (!limitMeasured(entry_->limit) && overLimit(step.weight)) return proto::errorReply(limitText(entry_->limit));
  if (step.before) {
    if (std::optional<Bytes> early = step.before()) return std::move(*early);
  }
  if (step.work) {
    switch (entry_->loop) {
      case LoopUse::No:
        step.work();
        break;
      case LoopUse::Job:
        if (!host_.runOnLoop(step.work)) return proto::stopping();
        break;
      case LoopUse::Posted: {
        // One waits on the loop at a time: a window asking in a loop cannot fill it with jobs.
        std::atomic<bool>& pending = context_.postedPending[static_cast<std::size_t>(entry_ - kRequestKinds.data())];
        // exchange sets the flag and gives its former value in one step, so of several threads
        // only one posts. The others are still answered as usual, since a job is already waiting.
        // The job holds its own copy of the work because the step is gone by then.
        if (!pending.exchange(true)) {
          host_.postToLoop([&pending, work = step.work] {
            // Cleared before the work, not after: a request arriving while the work runs then
            // posts a new job instead of relying on one already begun.
            pending.store(false);
            work();
          });
        }
        break;
      }
    }
  }
  Bytes reply = step.finish ? step.finish() : proto::success();
  // What a reply gives counts as what a request carries, whichever way it is cut into replies.
  if (!client_.isAdmin && !limitMeasured(entry_->limit)) {
    context_.budget.charge(client_, RequestBudget::costOf(reply.size()), host_.tickCount());
  }
  if (measuredPauseMs_ != 0) pauseRefusal(measuredPauseMs_);
  return reply;
}

std::wstring RequestGate::requireGiven(PasswordRule rule, const std::wstring& words) {
  // Without a password a request that needs one is refused outright and counts as no guess.
  if (!given_ && passwordNeeded(passwordChecksFor(host_), rule)) return L"Wrong password.";
  return requirePassword(context_, client_, password_.text, words, rule);
}

std::wstring RequestGate::applyRule(const Step& step) {
  // Only a kind whose rule covers some of its requests lets the payload loosen it.
  const bool some = entry_->guards == GuardReach::Some;
  // guarded starts out true, so a handler that says nothing about it keeps the rule in force.
  if (some && !step.guarded) return {};
  const auto narrowedOr = [&](PasswordRule rule) { return some && step.narrowed ? *step.narrowed : rule; };
  switch (entry_->sender) {
    case SenderRule::Anyone:
      return {};
    case SenderRule::PipeServer:
      return proto::kUnknownRequestText;
    case SenderRule::Menu:
      return requireGiven(PasswordRule::Menu, step.words);
    case SenderRule::Window: {
      const PasswordRule rule = narrowedOr(PasswordRule::Window);
      // Asked only when the window switch wants no password, so one request never faces both
      // checks.
      if (step.heavier && !passwordNeeded(passwordChecksFor(host_), rule)) {
        return requireGiven(*step.heavier, step.heavierWords);
      }
      return requireGiven(rule, step.words);
    }
    case SenderRule::MenuOrWindow:
      return requireGiven(narrowedOr(PasswordRule::Either), step.words);
    case SenderRule::Password:
      return checkPassword(context_, client_, password_.text, step.words);
    case SenderRule::NotUnderWindow:
      // No password travels with such a request, so the window switch refuses it outright.
      return host_.watchdogOn() && host_.secureSwitches().window ? L"Wrong password." : std::wstring();
    case SenderRule::Admin:
      // An empty text would let the request through, so handlers of administrators' kinds must
      // fill adminText.
      return client_.isAdmin ? std::wstring() : step.adminText;
    case SenderRule::AdminOrMenu:
      if (client_.isAdmin) return {};
      // With the menu switch asking for no password there is none to prove, so only administrators
      // pass.
      if (!given_ || !passwordNeeded(passwordChecksFor(host_), PasswordRule::Menu)) return step.adminText;
      return checkPassword(context_, client_, password_.text, step.words);
  }
  return proto::kUnknownRequestText;
}

// Unlike overLimit, true means allowed here, and the pause is only noted, not waited out.
bool RequestGate::allowMeasured(double weight, double room) {
  if (client_.isAdmin && !limitsAdministrators(entry_->limit)) return true;
  std::uint32_t pauseMs = 0;
  if (context_.allowLimit(entry_->limit, client_, weight, host_.tickCount(), pauseMs, room)) return true;
  countRefusal();
  measuredPauseMs_ = pauseMs;
  return false;
}

Bytes RequestGate::overLimitAfterAll() {
  countRefusal();
  measuredPauseMs_ = context_.refusalPauseOf(entry_->limit);
  return proto::errorReply(limitText(entry_->limit));
}

// Runs before the work, on the request's own thread, so the pause is taken on the spot.
bool RequestGate::overLimit(double weight) {
  if (client_.isAdmin && !limitsAdministrators(entry_->limit)) return false;
  std::uint32_t pauseMs = 0;
  if (context_.allowLimit(entry_->limit, client_, weight, host_.tickCount(), pauseMs)) return false;
  countRefusal();
  pauseRefusal(pauseMs);
  return true;
}

void RequestGate::record(const std::wstring& kind, const std::wstring& detail, std::vector<std::wstring> names) {
  // " (Foo)" has 6 characters, and substr(2, 3) gives "Foo". An empty " ()" has 3 and gives no
  // name.
  if (names.empty() && detail.size() > 3 && detail.starts_with(L" (") && detail.back() == L')') {
    names.push_back(detail.substr(2, detail.size() - 3));
  }
  // A later call replaces an earlier one, so a request leaves at most one record. The session is
  // kept now because the line is written later, when another may be current.
  change_ = Change{kind, detail, std::move(names), ScopedLogSession::current()};
}

void RequestGate::writeRecord() {
  if (!change_ || entry_->record != RecordRule::Changes) return;
  // Puts back the session noted by record() for as long as the line is being written.
  ScopedLogSession lineTag(change_->session);
  host_.log().record(requestLogCause(client_, true), change_->kind,
                     change_->kind + change_->detail + L" at the request of " + requesterText(client_) + L".",
                     change_->names);
}

}  // namespace corvantis
