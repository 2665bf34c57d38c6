/*
 * Builds and decodes the messages of the event stream. A message with a payload starts with its
 * kind as a u32, followed by a record or by single fields written one after another. readEvent
 * goes the other way: it reads the kind and lets it choose which payload reader runs. Nothing in
 * the bytes describes the layout, so the field order in a builder and in its case of readEvent
 * must stay the same.
 */
#include "service/proto_events.h"

namespace corvantis::proto {

namespace {

// The writer is called with the buffer first and the record second, so the record functions can be
// passed in as they are.
template <typename Record, typename Write>
Bytes eventWith(Event kind, const Record& record, Write write) {
  Bytes out = begin(static_cast<std::uint32_t>(kind));
  write(out, record);
  return out;
}

}  // namespace

std::uint32_t eventForHostEvent(std::int32_t hostEventKind) {
  // Host kinds 0 to 8 map one to one onto events 1 to 9; the autostart row has its own event.
  if (hostEventKind >= 0 && hostEventKind <= 8) return static_cast<std::uint32_t>(hostEventKind) + 1;
  // Adding one, as above, would give 10, which is Protection, so host kind 9 is mapped by hand to
  // 12.
  if (hostEventKind == 9) return static_cast<std::uint32_t>(Event::AutorunAlert);
  return 0;
}

Bytes eventMessage(Event kind) { return message(static_cast<std::uint32_t>(kind)); }

Bytes heldAlertEvent(const ProcessRow& row) {
  return eventWith(Event::HeldAlert, row, writeProcessRow);
}

Bytes updateStateEvent(const UpdateState& state) {
  return eventWith(Event::UpdateState, state, writeUpdateState);
}

Bytes updateOfferEvent(const UpdateOffer& offer) {
  return eventWith(Event::UpdateOffer, offer, writeUpdateOffer);
}

Bytes updateHandoverEvent(bool restartWindow, const std::wstring& message) {
  Bytes out = begin(static_cast<std::uint32_t>(Event::UpdateHandover));
  writeBool(out, restartWindow);
  writeText(out, message);
  return out;
}

Bytes protectionEvent(const Protection& protection) {
  Bytes out = begin(static_cast<std::uint32_t>(Event::Protection));
  writeBool(out, protection.watchdogOn);
  writeBool(out, protection.passwordSet);
  writeBool(out, protection.menuPassword);
  writeBool(out, protection.windowPassword);
  return out;
}

Bytes autorunAlertEvent(const AutorunRow& row) {
  return eventWith(Event::AutorunAlert, row, writeAutorunRow);
}

bool readEvent(const Bytes& bytes, EventMessage& event) {
  event = EventMessage();
  Reader reader(bytes);
  event.kind = reader.readU32();
  if (reader.failed) return false;
  // The range covers 1 to 12. Kind 13 leaves known false, takes the default case without reading a
  // payload, and the function still returns true.
  event.known = event.kind >= static_cast<std::uint32_t>(Event::Changed) &&
                event.kind <= static_cast<std::uint32_t>(Event::AutorunAlert);
  switch (static_cast<Event>(event.kind)) {
    case Event::HeldAlert:
      event.row = readProcessRow(reader);
      break;
    case Event::UpdateState:
      event.update = readUpdateState(reader);
      break;
    case Event::UpdateOffer:
      event.offer = readUpdateOffer(reader);
      break;
    case Event::UpdateHandover:
      event.restartWindow = reader.readBool();
      event.message = reader.readText();
      break;
    case Event::Protection:
      event.protection.watchdogOn = reader.readBool();
      event.protection.passwordSet = reader.readBool();
      event.protection.menuPassword = reader.readBool();
      event.protection.windowPassword = reader.readBool();
      break;
    case Event::AutorunAlert:
      event.autorun = readAutorunRow(reader);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace corvantis::proto
