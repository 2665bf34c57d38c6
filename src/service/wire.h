// The bytes on the service pipe: the frame around each message, and inside it the numbers, flags,
// texts and lists that requests, replies and events are made of. Nothing describes itself: writer
// and reader agree on the order of fields alone. A receiver trusts no count; a bad message never
// throws and never reads outside its bytes, it only sets the reader's `failed` flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

namespace proto {

// A message: 8-bit characters, any byte value, its length its own.
using Bytes = std::string;

// The number a window and the service must agree on (sent in the hello).
inline constexpr std::uint32_t protocolVersion = 18;

// The fixed failure reasons.
inline constexpr const wchar_t* kMalformedText = L"Malformed request.";
inline constexpr const wchar_t* kUnknownRequestText = L"Unknown request.";
inline constexpr const wchar_t* kStoppingText = L"The service is stopping.";
inline constexpr const wchar_t* kStartingText = L"The service is starting.";
inline constexpr const wchar_t* kTooLargeText = L"The answer is too large to send.";
inline constexpr const wchar_t* kNoAnswerText = L"No answer from the service.";
inline constexpr const wchar_t* kRefusedText = L"The service refused the request.";

// Writing: each appends to a byte string.
Bytes begin(std::uint32_t kind);    // a new message holding its 4-byte kind
Bytes message(std::uint32_t kind);  // a message that is only its kind (the same bytes)
void writeU8(Bytes& out, std::uint8_t value);
void writeBool(Bytes& out, bool value);
void writeU32(Bytes& out, std::uint32_t value);
void writeI32(Bytes& out, std::int32_t value);  // two's-complement bits as a u32
void writeU64(Bytes& out, std::uint64_t value);
void writeI64(Bytes& out, std::int64_t value);  // two's-complement bits as a u64
void writeF64(Bytes& out, double value);        // the IEEE 754 bits as a u64
void writeText(Bytes& out, const std::wstring& text);  // u32 unit count, then UTF-16LE units
void writeBytes(Bytes& out, const std::string& bytes);  // u32 byte count, then the bytes
void writeTextList(Bytes& out, const std::vector<std::wstring>& texts);

// Replies: status byte 1 and the payload, or status byte 0 and a reason text.
Bytes success(const Bytes& payload = Bytes());
Bytes errorReply(const std::wstring& reason);
Bytes malformed();  // "Malformed request."
Bytes stopping();   // "The service is stopping."

// The answer to a hello whose protocol number is not ours.
std::wstring protocolMismatchText(const std::wstring& windowVersion,
                                  const std::wstring& serviceVersion);

// A read cursor over a received message. It refers to the message's bytes (which must outlive
// it) and copies nothing but the texts it hands out. The first read that finds too few bytes
// sets `failed` and moves `cursor` to `end`, so every later read yields zeros too: a decoder can
// read a whole record straight through and look at `failed` once.
struct Reader {
  const char* cursor = nullptr;
  const char* end = nullptr;
  bool failed = false;

  Reader() = default;
  Reader(const char* data, std::size_t size) : cursor(data), end(data + size) {}
  explicit Reader(const Bytes& bytes) : Reader(bytes.data(), bytes.size()) {}
  explicit Reader(Bytes&&) = delete;  // would point into a dying temporary

  std::size_t remaining() const { return static_cast<std::size_t>(end - cursor); }
  // Everything was read and nothing was missing: what the service demands of a request.
  bool complete() const { return !failed && cursor == end; }

  std::uint8_t readU8();
  bool readBool();  // any non-zero byte is true
  std::uint32_t readU32();
  std::int32_t readI32();
  std::uint64_t readU64();
  std::int64_t readI64();
  double readF64();
  std::wstring readText();
  std::string readBytes();
  // Grows only as items are really read: a false count is bounded by the bytes present.
  std::vector<std::wstring> readTextList();
  std::vector<std::int32_t> readI32Series();

  // A list of records: a count above the remaining bytes is refused before anything is reserved
  // (every item takes at least one byte). An item whose read failed is still appended; the
  // receiver rejects the message as a whole.
  template <typename T, typename ReadItem>
  std::vector<T> readRecordList(ReadItem readItem) {
    std::vector<T> items;
    const std::uint32_t count = readU32();
    if (failed) return items;
    if (count > remaining()) {
      fail();
      return items;
    }
    items.reserve(count);
    while (items.size() < count && !failed) items.push_back(readItem(*this));
    return items;
  }

  // Marks the message as unreadable and stops every further read.
  void fail() {
    failed = true;
    cursor = end;
  }

 private:
  bool take(std::size_t count, const char*& start);
};

// Positions `reader` on the reply's payload. True for status byte 1; otherwise false with the
// reason: the reply's text, "The service refused the request." when that is empty or unreadable,
// or "No answer from the service." for an empty reply.
bool readReply(const Bytes& reply, Reader& reader, std::wstring& reason);
// The reader points into the reply, so a temporary reply would leave it reading freed memory.
bool readReply(Bytes&& reply, Reader& reader, std::wstring& reason) = delete;

}  // namespace proto

namespace pipe {

// A frame is a u32 little-endian length followed by that many message bytes; a length of 0 is a
// valid, empty message.
inline constexpr std::size_t kFrameHeaderBytes = 4;
// The writer refuses larger messages; readers accept a length equal to their limit.
inline constexpr std::uint32_t kMaxMessageBytes = 67108864;  // 64 MiB
inline constexpr std::uint32_t kRequestLimit = 8388608;      // requests read by the server
inline constexpr std::uint32_t kReplyLimit = 67108864;       // replies and events read by the client

// The whole frame as one buffer (length and bytes joined); false when the message is too large.
bool buildFrame(const proto::Bytes& message, proto::Bytes& frame);
// The length field of a frame's first four bytes.
std::uint32_t frameLength(const unsigned char header[kFrameHeaderBytes]);
bool frameLengthAllowed(std::uint32_t length, std::uint32_t limit);

enum class FrameParse {
  complete,  // `message` holds the frame's bytes; `used` bytes of the input were taken
  needMore,  // the input ends inside the frame
  tooLong,   // the length exceeds the limit; nothing beyond the length may be read
};
// Takes one frame from the front of a received byte run.
FrameParse parseFrame(const char* data, std::size_t size, std::uint32_t limit,
                      proto::Bytes& message, std::size_t& used);

}  // namespace pipe

}  // namespace corvantis
