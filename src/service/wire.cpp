/*
 * Builds and takes apart the messages on the service pipe and the length-prefixed frames around
 * them. Numbers wider than a byte go through one pair of little-endian helpers, so signed values
 * and doubles travel as the bits of an unsigned number. A request starts with its kind and grows
 * by appended fields, a reply starts with a status byte, and buildFrame puts the length in front.
 * On the receiving side parseFrame cuts one message off the input and a Reader walks it field by
 * field.
 */
#include "service/wire.h"

#include <cstring>

namespace corvantis {

namespace proto {

namespace {

// Shifts instead of copying memory, so the byte order does not depend on the machine: the u32
// 0x01020304 is appended as 04 03 02 01.
template <typename Unsigned>
void appendLittleEndian(Bytes& out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
  }
}

// Does no bounds check: the caller must have made sure that sizeof(Unsigned) bytes are there.
template <typename Unsigned>
Unsigned fromLittleEndian(const char* data) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    // The step through unsigned char matters: where char is signed, byte 0x80 would widen to
    // 0xFFFFFF80 and spoil the higher bytes.
    value |= static_cast<Unsigned>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  return value;
}

}  // namespace

Bytes begin(std::uint32_t kind) {
  Bytes out;
  writeU32(out, kind);
  return out;
}

Bytes message(std::uint32_t kind) { return begin(kind); }

void writeU8(Bytes& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void writeBool(Bytes& out, bool value) { out.push_back(value ? 1 : 0); }

void writeU32(Bytes& out, std::uint32_t value) { appendLittleEndian(out, value); }

void writeI32(Bytes& out, std::int32_t value) { writeU32(out, static_cast<std::uint32_t>(value)); }

void writeU64(Bytes& out, std::uint64_t value) { appendLittleEndian(out, value); }

void writeI64(Bytes& out, std::int64_t value) { writeU64(out, static_cast<std::uint64_t>(value)); }

void writeF64(Bytes& out, double value) {
  std::uint64_t bits = 0;
  // memcpy takes the bit pattern without converting the number: 1.0 becomes 0x3FF0000000000000.
  std::memcpy(&bits, &value, sizeof bits);
  writeU64(out, bits);
}

void writeText(Bytes& out, const std::wstring& text) {
  // Windows wide strings are UTF-16; the count is the low 32 bits of the length.
  writeU32(out, static_cast<std::uint32_t>(text.size()));
  // Two bytes per unit: L"Hi" is written as 02 00 00 00 48 00 69 00.
  out.reserve(out.size() + 2 * text.size());
  for (wchar_t unit : text) appendLittleEndian(out, static_cast<std::uint16_t>(unit));
}

void writeBytes(Bytes& out, const std::string& bytes) {
  writeU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void writeTextList(Bytes& out, const std::vector<std::wstring>& texts) {
  writeU32(out, static_cast<std::uint32_t>(texts.size()));
  // Each text carries its own unit count after the list's count, so an empty text still takes four
  // bytes.
  for (const auto& text : texts) writeText(out, text);
}

Bytes success(const Bytes& payload) {
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(1);
  out.append(payload);
  return out;
}

Bytes errorReply(const std::wstring& reason) {
  // One zero byte, the failure status that readReply looks for ahead of the reason.
  Bytes out(1, '\0');
  writeText(out, reason);
  return out;
}

Bytes malformed() { return errorReply(kMalformedText); }

Bytes stopping() { return errorReply(kStoppingText); }

std::wstring protocolMismatchText(const std::wstring& windowVersion,
                                  const std::wstring& serviceVersion) {
  return L"This window (" + windowVersion + L") and the service (" + serviceVersion +
         L") do not speak the same protocol. Install the same version of both.";
}

// All or nothing: with three bytes left, a four-byte read fails and those three are given up too.
// `start` is set only on success.
bool Reader::take(std::size_t count, const char*& start) {
  if (remaining() < count) {
    fail();
    return false;
  }
  start = cursor;
  cursor += count;
  return true;
}

std::uint8_t Reader::readU8() {
  const char* at = nullptr;
  // The 0 returned on failure looks like a real 0; only `failed` tells them apart.
  return take(1, at) ? static_cast<std::uint8_t>(*at) : 0;
}

bool Reader::readBool() { return readU8() != 0; }

std::uint32_t Reader::readU32() {
  const char* at = nullptr;
  return take(4, at) ? fromLittleEndian<std::uint32_t>(at) : 0;
}

std::int32_t Reader::readI32() { return static_cast<std::int32_t>(readU32()); }

std::uint64_t Reader::readU64() {
  const char* at = nullptr;
  return take(8, at) ? fromLittleEndian<std::uint64_t>(at) : 0;
}

std::int64_t Reader::readI64() { return static_cast<std::int64_t>(readU64()); }

double Reader::readF64() {
  const std::uint64_t bits = readU64();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::wstring Reader::readText() {
  const std::uint64_t count = readU32();
  // Compared as whole units left, so a huge count neither overflows nor allocates.
  if (failed || static_cast<std::uint64_t>(remaining() / 2) < count) {
    fail();
    return std::wstring();
  }
  std::wstring text(static_cast<std::size_t>(count), L'\0');
  // Reads straight from the cursor without take(), since the test above already covers all the
  // units.
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<wchar_t>(fromLittleEndian<std::uint16_t>(cursor + 2 * i));
  }
  cursor += 2 * text.size();
  return text;
}

std::string Reader::readBytes() {
  const std::uint64_t count = readU32();
  // An unreadable count comes back as 0 and would pass the size test, so `failed` is tested as
  // well.
  if (failed || static_cast<std::uint64_t>(remaining()) < count) {
    fail();
    return std::string();
  }
  std::string bytes(cursor, static_cast<std::size_t>(count));
  cursor += bytes.size();
  return bytes;
}

std::vector<std::wstring> Reader::readTextList() {
  // The read that fails still adds its empty text: a count of 5 with only two texts present gives
  // three entries and `failed` set.
  std::vector<std::wstring> texts;
  const std::uint32_t count = readU32();
  while (texts.size() < count && !failed) texts.push_back(readText());
  return texts;
}

std::vector<std::int32_t> Reader::readI32Series() {
  // As in readTextList, a failed read leaves one extra item, here a 0, at the end.
  std::vector<std::int32_t> series;
  const std::uint32_t count = readU32();
  while (series.size() < count && !failed) series.push_back(readI32());
  return series;
}

bool readReply(const Bytes& reply, Reader& reader, std::wstring& reason) {
  reader = Reader(reply);
  if (reply.empty()) {
    reason = kNoAnswerText;
    return false;
  }
  // Any status byte other than 1 counts as a refusal. `reason` is left unchanged on success.
  const bool ok = reader.readU8() == 1;
  if (ok) return true;
  reason = reader.readText();
  // Also covers a reply cut off after its status byte, because readText returns an empty text when
  // it fails.
  if (reason.empty()) reason = kRefusedText;
  return false;
}

}  // namespace proto

namespace pipe {

// `frame` must not be the same object as `message`, since it is cleared before the message is
// copied. A refused message leaves `frame` as it was.
bool buildFrame(const proto::Bytes& message, proto::Bytes& frame) {
  if (message.size() > kMaxMessageBytes) return false;
  frame.clear();
  frame.reserve(kFrameHeaderBytes + message.size());
  proto::writeU32(frame, static_cast<std::uint32_t>(message.size()));
  frame.append(message);
  return true;
}

std::uint32_t frameLength(const unsigned char header[kFrameHeaderBytes]) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not land
  // in an int's sign bit. 00 01 00 00 gives 256.
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

bool frameLengthAllowed(std::uint32_t length, std::uint32_t limit) { return length <= limit; }

// `message` is written only for a complete frame, and `used` stays 0 otherwise, so the caller can
// add more input and call again from the same start.
FrameParse parseFrame(const char* data, std::size_t size, std::uint32_t limit,
                      proto::Bytes& message, std::size_t& used) {
  used = 0;
  if (size < kFrameHeaderBytes) return FrameParse::needMore;
  const std::uint32_t length = frameLength(reinterpret_cast<const unsigned char*>(data));
  // Tested before waiting for the body, so an overlong frame is refused as soon as its four header
  // bytes are in.
  if (!frameLengthAllowed(length, limit)) return FrameParse::tooLong;
  // Subtracting cannot wrap, as `size` is at least the header here; adding the header to a large
  // length could wrap where size_t has 32 bits.
  if (size - kFrameHeaderBytes < length) return FrameParse::needMore;
  message.assign(data + kFrameHeaderBytes, length);
  // With ten bytes received and a length of 3, `used` is 7 and the last three bytes belong to the
  // next frame.
  used = kFrameHeaderBytes + length;
  return FrameParse::complete;
}

}  // namespace pipe

}  // namespace corvantis
