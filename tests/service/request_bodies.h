// Requests made from a kind's entry alone (kRequestKinds): every field at its smallest or at its
// largest, or one bound of one field stepped one past (a u8 one past its last value). The bounds test walks every field of every
// kind with them, and the floods send each kind's largest request, so a kind or a field added to
// the table is covered without a word here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "service/request_gate.h"
#include "service/request_kinds.h"
#include "service/wire.h"

namespace corvantis::test {

// Which bound of a field a request steps past.
enum class PastBound { length, items, itemLength, together, value };

inline const char* pastBoundName(PastBound past) {
  switch (past) {
    case PastBound::length: return "length";
    case PastBound::items: return "items";
    case PastBound::itemLength: return "item length";
    case PastBound::together: return "together";
    case PastBound::value: return "value";
  }
  return "?";
}

namespace request_bodies {

inline void writeTexts(proto::Bytes& out, const RequestField& field, std::uint32_t count, std::uint32_t units) {
  const std::wstring item(units, L'a');
  if (field.type == FieldType::TextList) proto::writeU32(out, count);
  // Pairs are counted two texts to an item.
  const std::uint32_t texts = field.type == FieldType::TextPairs ? 2 * count : count;
  for (std::uint32_t i = 0; i < texts; ++i) proto::writeText(out, item);
}

inline void writeSmallest(proto::Bytes& out, const RequestField& field) {
  switch (field.type) {
    case FieldType::U8:
    case FieldType::Bool:
      proto::writeU8(out, 0);
      break;
    case FieldType::U32:
      proto::writeU32(out, 0);
      break;
    case FieldType::U64:
      proto::writeU64(out, 0);
      break;
    case FieldType::Protocol:
      proto::writeU32(out, proto::protocolVersion);
      break;
    case FieldType::Text:
      proto::writeText(out, L"");
      break;
    case FieldType::TextList:
    case FieldType::Ids:
      proto::writeU32(out, 0);
      break;
    case FieldType::TextPairs:
      break;
  }
}

// The most items of the longest texts the field's bounds let through together.
inline void writeLargest(proto::Bytes& out, const RequestField& field) {
  switch (field.type) {
    case FieldType::Text:
      proto::writeText(out, std::wstring(field.maxUnits, L'a'));
      break;
    case FieldType::TextList:
    case FieldType::TextPairs: {
      const std::uint32_t perItem = field.type == FieldType::TextPairs ? 2 : 1;
      const std::uint32_t units = std::max<std::uint32_t>(
          1, std::min(field.maxUnits, field.maxTotalUnits / (perItem * field.maxItems)));
      const std::uint32_t count = std::min(field.maxItems, field.maxTotalUnits / (perItem * units));
      writeTexts(out, field, count, units);
      break;
    }
    case FieldType::Ids:
      proto::writeU32(out, field.maxItems);
      for (std::uint32_t i = 0; i < field.maxItems; ++i) proto::writeU64(out, i + 1);
      break;
    case FieldType::U8:
      proto::writeU8(out, field.maxValue);
      break;
    default:
      writeSmallest(out, field);
      break;
  }
}

// The field with one of its bounds stepped one past; nothing when the field has no such bound or
// its other bounds do not let it be stepped alone.
inline bool writePast(proto::Bytes& out, const RequestField& field, PastBound past) {
  const std::uint32_t perItem = field.type == FieldType::TextPairs ? 2 : 1;
  switch (field.type) {
    case FieldType::U8:
      if (past != PastBound::value) return false;
      proto::writeU8(out, static_cast<std::uint8_t>(field.maxValue + 1));
      return true;
    case FieldType::Text:
      if (past != PastBound::length) return false;
      proto::writeText(out, std::wstring(field.maxUnits + 1, L'a'));
      return true;
    case FieldType::Ids:
      if (past != PastBound::items) return false;
      proto::writeU32(out, field.maxItems + 1);
      for (std::uint32_t i = 0; i <= field.maxItems; ++i) proto::writeU64(out, i + 1);
      return true;
    case FieldType::TextList:
    case FieldType::TextPairs:
      switch (past) {
        case PastBound::items:
          writeTexts(out, field, field.maxItems + 1, 0);
          return true;
        case PastBound::itemLength:
          if (field.maxUnits + 1 > field.maxTotalUnits) return false;
          writeTexts(out, field, 1, field.maxUnits + 1);
          return true;
        case PastBound::together: {
          // Items within their own bound that together step past the total.
          const std::uint32_t units = std::min(field.maxUnits, field.maxTotalUnits);
          const std::uint64_t count = field.maxTotalUnits / (perItem * units) + 1;
          if (count > field.maxItems) return false;
          writeTexts(out, field, static_cast<std::uint32_t>(count), units);
          return true;
        }
        case PastBound::length:
        case PastBound::value:
          return false;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace request_bodies

// Every field of the kind at its smallest (optional ones left out).
inline proto::Bytes smallestRequest(const RequestKind& entry) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(entry.kind));
  for (std::size_t i = 0; i < entry.fieldCount && !entry.fields[i].optional; ++i) {
    request_bodies::writeSmallest(out, entry.fields[i]);
  }
  return out;
}

// Every field of the kind at its largest (optional ones given).
inline proto::Bytes largestRequest(const RequestKind& entry) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(entry.kind));
  for (std::size_t i = 0; i < entry.fieldCount; ++i) request_bodies::writeLargest(out, entry.fields[i]);
  return out;
}

// The smallest request with field `index` stepped past one of its bounds (the fields before it at
// their smallest, those after it left out when optional); nothing when the field has no such bound.
inline std::optional<proto::Bytes> pastBoundRequest(const RequestKind& entry, std::size_t index, PastBound past) {
  proto::Bytes out = proto::begin(static_cast<std::uint32_t>(entry.kind));
  for (std::size_t i = 0; i < entry.fieldCount; ++i) {
    if (i == index) {
      if (!request_bodies::writePast(out, entry.fields[i], past)) return std::nullopt;
    } else if (!entry.fields[i].optional) {
      request_bodies::writeSmallest(out, entry.fields[i]);
    } else if (i < index) {
      request_bodies::writeSmallest(out, entry.fields[i]);
    }
  }
  return out;
}

// The refusal a request stepped past that bound gets: it names the field and the bound.
inline std::wstring pastBoundRefusal(const RequestField& field, PastBound past) {
  switch (past) {
    case PastBound::length:
      return std::wstring(L"The ") + field.name + L" is too long: at most " + formatCount(field.maxUnits) +
             L" characters. Nothing was changed.";
    case PastBound::items:
      return std::wstring(L"Too many ") + field.name + L": at most " + formatCount(field.maxItems) +
             L". Nothing was changed.";
    case PastBound::itemLength:
      return std::wstring(L"One of the ") + field.name + L" is too long: at most " + formatCount(field.maxUnits) +
             L" characters each. Nothing was changed.";
    case PastBound::together:
      return std::wstring(L"The ") + field.name + L" are too long together: at most " +
             formatCount(field.maxTotalUnits) + L" characters. Nothing was changed.";
    case PastBound::value:
      // A u8 names one of so many choices: one past the last is no request of the kind.
      return proto::kMalformedText;
  }
  return {};
}

// What is wrong with a request as the service's gate reads it against its kind's entry: empty when
// it is laid out as the entry says and within every bound, else the kind's name and the refusal.
inline std::string requestLayoutFault(const proto::Bytes& request) {
  proto::Reader reader(request);
  const std::uint32_t number = reader.readU32();
  const RequestKind* entry = reader.failed ? nullptr : requestKind(number);
  if (entry == nullptr) return "no kind has the number " + std::to_string(number);
  const std::wstring refusal = checkRequestBounds(*entry, reader);
  return refusal.empty() ? std::string() : std::string(entry->name) + ": " + toUtf8(refusal);
}

}  // namespace corvantis::test
