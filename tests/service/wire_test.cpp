/*
 * Checks the wire format between window and service: the exact bytes of the writers, the readers
 * that undo them, and the frames that carry a message behind its length. The format has no type
 * marks, so reads must follow the order of the writes. A Reader that runs short sets failed, which
 * stays set, and yields zeros; a decoder can thus read straight through and ask complete() once at
 * the end. decodeRequest joins these parts, and the fuzz test feeds it damaged copies of the
 * messages from seedRequests.
 */
#include "service/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "service/proto_records.h"

namespace corvantis::proto {
namespace {

// Takes ints so that bytes above 0x7F can be listed without a cast at each call; each value keeps
// its low eight bits.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WireWriters, LayOutPrimitivesByteForByte) {
  struct Case {
    const char* name;
    Bytes written;
    Bytes expected;
  };
  // Gives each writer an empty buffer of its own, so a row compares just the bytes of that one
  // call.
  auto with = [](auto write) {
    Bytes out;
    write(out);
    return out;
  };
  // Texts are counted in UTF-16 units and bytes in bytes: the text of three units has count 3 and
  // 6 bytes after it. Counts take four bytes, lowest first, and a zero unit inside a text is kept,
  // as nothing depends on a terminator. An empty item of a list still costs its four count bytes.
  const Case cases[] = {
      {"u8 keeps the low byte", with([](Bytes& b) { writeU8(b, 0xAB); }), bytesOf({0xAB})},
      {"bool true", with([](Bytes& b) { writeBool(b, true); }), bytesOf({1})},
      {"bool false", with([](Bytes& b) { writeBool(b, false); }), bytesOf({0})},
      {"u32 little-endian", with([](Bytes& b) { writeU32(b, 0x01020304); }),
       bytesOf({4, 3, 2, 1})},
      {"i32 -2 as two's complement", with([](Bytes& b) { writeI32(b, -2); }),
       bytesOf({0xFE, 0xFF, 0xFF, 0xFF})},
      {"u64 little-endian", with([](Bytes& b) { writeU64(b, 0x0102030405060708ULL); }),
       bytesOf({8, 7, 6, 5, 4, 3, 2, 1})},
      {"i64 -1", with([](Bytes& b) { writeI64(b, -1); }),
       bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"f64 1.0 bits", with([](Bytes& b) { writeF64(b, 1.0); }),
       bytesOf({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"empty text", with([](Bytes& b) { writeText(b, L""); }), bytesOf({0, 0, 0, 0})},
      {"text with a zero unit and a non-ASCII unit",
       with([](Bytes& b) { writeText(b, std::wstring(L"A\0\u00e9", 3)); }),
       bytesOf({3, 0, 0, 0, 'A', 0, 0, 0, 0xE9, 0})},
      {"bytes", with([](Bytes& b) { writeBytes(b, "hi"); }), bytesOf({2, 0, 0, 0, 'h', 'i'})},
      {"text list", with([](Bytes& b) { writeTextList(b, {L"a", L""}); }),
       bytesOf({2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0})},
      {"kind-only message", message(40), bytesOf({40, 0, 0, 0})},
      {"begin equals message", begin(7), message(7)},
      {"success without payload", success(), bytesOf({1})},
      {"success with payload", success(bytesOf({9, 8})), bytesOf({1, 9, 8})},
      {"error reply", errorReply(L"No"), bytesOf({0, 2, 0, 0, 0, 'N', 0, 'o', 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  // A refusal is a status byte 0 followed by a text, the same layout as errorReply.
  Bytes expectedMalformed(1, '\0');
  writeText(expectedMalformed, L"Malformed request.");
  EXPECT_EQ(malformed(), expectedMalformed);
  Bytes expectedStopping(1, '\0');
  writeText(expectedStopping, L"The service is stopping.");
  EXPECT_EQ(stopping(), expectedStopping);
}

TEST(WireReader, ReadsWhatTheWritersWrite) {
  Bytes out;
  writeU8(out, 200);
  writeBool(out, true);
  writeU32(out, 0xDEADBEEF);
  writeI32(out, -123456);
  writeU64(out, 0xFEDCBA9876543210ULL);
  writeI64(out, -5);
  writeF64(out, -0.25);
  writeText(out, std::wstring(L"x\0y", 3));
  // The length is given because the bytes start with a zero, at which a plain literal would end.
  writeBytes(out, std::string("\0\xff", 2));
  writeTextList(out, {L"one", L"", L"three"});
  Reader reader(out);
  EXPECT_EQ(reader.readU8(), 200);
  EXPECT_TRUE(reader.readBool());
  EXPECT_EQ(reader.readU32(), 0xDEADBEEFu);
  EXPECT_EQ(reader.readI32(), -123456);
  EXPECT_EQ(reader.readU64(), 0xFEDCBA9876543210ULL);
  EXPECT_EQ(reader.readI64(), -5);
  EXPECT_EQ(reader.readF64(), -0.25);
  EXPECT_EQ(reader.readText(), std::wstring(L"x\0y", 3));
  EXPECT_EQ(reader.readBytes(), std::string("\0\xff", 2));
  EXPECT_EQ(reader.readTextList(), (std::vector<std::wstring>{L"one", L"", L"three"}));
  // Holds only if no read failed and no byte is left, so it also proves that each reader took
  // exactly what its writer put down.
  EXPECT_TRUE(reader.complete());
}

TEST(WireReader, ShortAndLyingReadsFailCleanly) {
  enum class Op { u8, boolean, u32, u64, text, bytes, textList, series };
  struct Case {
    const char* name;
    Bytes input;
    Op op;
    bool failed;
    std::size_t leftAfter;  // bytes still unread afterwards
  };
  // A fixed-size read that runs short uses up what is there: three bytes for a u32 leave 0, not 3.
  // A text count of 10 needs 20 bytes, so 7 are too few, and a count of 2 fails with 3 of its 4
  // bytes. Any bool byte but 0 is meant to read as true, for which 2 stands here.
  const Case cases[] = {
      {"u8 of nothing", Bytes(), Op::u8, true, 0},
      {"bool byte 2", bytesOf({2}), Op::boolean, false, 0},
      {"u32 of 3 bytes", bytesOf({1, 2, 3}), Op::u32, true, 0},
      {"u64 of 7 bytes", bytesOf({1, 2, 3, 4, 5, 6, 7}), Op::u64, true, 0},
      {"text count 10 with 7 bytes left", bytesOf({10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}), Op::text,
       true, 0},
      {"text count 0xFFFFFFFF", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}), Op::text, true, 0},
      {"text of an odd byte too few", bytesOf({2, 0, 0, 0, 'a', 0, 'b'}), Op::text, true, 0},
      {"text count cut short", bytesOf({1, 0}), Op::text, true, 0},
      {"bytes count 5 with 4 left", bytesOf({5, 0, 0, 0, 1, 2, 3, 4}), Op::bytes, true, 0},
      {"bytes count 0xFFFFFFFF", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 1}), Op::bytes, true, 0},
      {"exact bytes leave the rest", bytesOf({1, 0, 0, 0, 9, 8}), Op::bytes, false, 1},
      {"text list claiming 4 billion items", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       Op::textList, true, 0},
      {"series claiming more than present", bytesOf({3, 0, 0, 0, 1, 0, 0, 0}), Op::series, true,
       0},
  };
  for (const auto& c : cases) {
    Reader reader(c.input);
    switch (c.op) {
      case Op::u8:
        EXPECT_EQ(reader.readU8(), 0) << c.name;
        break;
      case Op::boolean:
        EXPECT_TRUE(reader.readBool()) << c.name;
        break;
      case Op::u32:
        EXPECT_EQ(reader.readU32(), 0u) << c.name;
        break;
      case Op::u64:
        EXPECT_EQ(reader.readU64(), 0u) << c.name;
        break;
      case Op::text:
        EXPECT_TRUE(reader.readText().empty()) << c.name;
        break;
      case Op::bytes:
        if (c.failed) {
          EXPECT_TRUE(reader.readBytes().empty()) << c.name;
        } else {
          // The count is 1, so only the 9 is taken; the 8 stays unread and the reader has not
          // failed.
          EXPECT_EQ(reader.readBytes(), bytesOf({9})) << c.name;
        }
        break;
      case Op::textList:
        // The empty text present, then the cut one: a false count costs only what is there.
        EXPECT_EQ(reader.readTextList().size(), 2u) << c.name;
        break;
      case Op::series:
        // Three numbers are claimed and one is there: 1 is read, the second read fails and leaves
        // its zero, and the loop ends there instead of adding a third.
        EXPECT_EQ(reader.readI32Series(), (std::vector<std::int32_t>{1, 0})) << c.name;
        break;
    }
    EXPECT_EQ(reader.failed, c.failed) << c.name;
    EXPECT_EQ(reader.remaining(), c.leftAfter) << c.name;
    // Checks that a failure sticks, which is what allows decoders to leave out a check after each
    // field.
    if (c.failed) {
      // Once failed, every later read yields zeros.
      EXPECT_FALSE(reader.readBool()) << c.name;
      EXPECT_EQ(reader.readU32(), 0u) << c.name;
      EXPECT_TRUE(reader.failed) << c.name;
    }
  }
}

// Unlike readTextList and readI32Series above, which read until the bytes run out, readRecordList
// first compares the count with the bytes left.
TEST(WireReader, RecordListRefusesImpossibleCountsBeforeReserving) {
  auto readOne = [](Reader& r) { return r.readU32(); };
  {
    // A count larger than the bytes left: empty list, failed.
    const Bytes input = bytesOf({9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    // Nine records are claimed with eight bytes left. Even at one byte each they could not fit, so
    // no item is read.
    Reader reader(input);
    EXPECT_TRUE(reader.readRecordList<std::uint32_t>(readOne).empty());
    EXPECT_TRUE(reader.failed);
  }
  {
    // A count that fits the bytes but not the items: the cut item is kept, the list fails.
    const Bytes input = bytesOf({3, 0, 0, 0, 1, 0, 0, 0, 2, 0});
    // Three is not more than the six bytes left, so reading starts: 1 comes out whole, the second
    // item finds two bytes of four and becomes 0, and the third is not tried.
    Reader reader(input);
    const auto items = reader.readRecordList<std::uint32_t>(readOne);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], 1u);
    EXPECT_EQ(items[1], 0u);
    EXPECT_TRUE(reader.failed);
  }
  {
    const Bytes input = bytesOf({0xFF, 0xFF, 0xFF, 0xFF});
    Reader reader(input);
    EXPECT_TRUE(reader.readRecordList<std::uint32_t>(readOne).empty());
    EXPECT_TRUE(reader.failed);
  }
  {
    const Bytes input = bytesOf({2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0});
    Reader reader(input);
    EXPECT_EQ(reader.readRecordList<std::uint32_t>(readOne),
              (std::vector<std::uint32_t>{5, 6}));
    EXPECT_TRUE(reader.complete());
  }
}

// Both ways of not matching are refused through complete(): a byte too many leaves failed unset, a
// byte too few sets it.
TEST(WireReader, CompletenessRejectsTrailingAndMissingBytes) {
  Bytes request = begin(1);
  writeText(request, L"2.1.128");
  Reader exact(request);
  exact.readU32();
  exact.readText();
  EXPECT_TRUE(exact.complete());

  Bytes trailing = request + bytesOf({0});
  Reader extra(trailing);
  extra.readU32();
  extra.readText();
  EXPECT_FALSE(extra.failed);
  EXPECT_FALSE(extra.complete());

  // Takes half of the text's last unit away, so the count promises one byte more than there is.
  Bytes cut = request.substr(0, request.size() - 1);
  Reader shortRead(cut);
  shortRead.readU32();
  shortRead.readText();
  EXPECT_FALSE(shortRead.complete());
}

TEST(WireReply, ReadReplyTellsSuccessAndReasons) {
  // A status that is neither 0 nor 1, to show that only 1 means success and that the reason is
  // read for other values too.
  Bytes withReason(1, '\x07');
  writeText(withReason, L"Wrong password.");
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
    std::wstring reason;
    std::size_t payload;
  };
  // An empty reply has a reason of its own, distinct from a refusal without a usable text. On
  // success the reader is left behind the status byte, so the payload of three bytes counts 3.
  const Case cases[] = {
      {"empty reply", Bytes(), false, L"No answer from the service.", 0},
      {"single byte 1", bytesOf({1}), true, L"", 0},
      {"success with payload", success(bytesOf({4, 5, 6})), true, L"", 3},
      {"single byte 0", bytesOf({0}), false, L"The service refused the request.", 0},
      {"error with empty text", errorReply(L""), false, L"The service refused the request.", 0},
      {"status 7 with text", withReason, false, L"Wrong password.", 0},
      {"error reply", malformed(), false, L"Malformed request.", 0},
      {"error text cut short", bytesOf({0, 5, 0, 0, 0, 'a', 0}), false,
       L"The service refused the request.", 0},
  };
  for (const auto& c : cases) {
    Reader reader;
    std::wstring reason;
    EXPECT_EQ(readReply(c.reply, reader, reason), c.ok) << c.name;
    // The reason is compared only for refusals, the reader only for successes; what the other one
    // holds is not laid down here.
    if (c.ok) {
      EXPECT_EQ(reader.remaining(), c.payload) << c.name;
      EXPECT_FALSE(reader.failed) << c.name;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

TEST(WireReply, ProtocolMismatchNamesBothVersions) {
  EXPECT_EQ(protocolMismatchText(L"2.0.9", L"2.1.128"),
            L"This window (2.0.9) and the service (2.1.128) do not speak the same protocol. "
            L"Install the same version of both.");
  // A hello of only its kind reads an empty version and protocol 0.
  const Bytes hello = message(1);
  Reader reader(hello);
  // Takes the kind off first, since readHello begins at the payload, as it does in decodeRequest.
  reader.readU32();
  const Hello read = readHello(reader);
  EXPECT_EQ(read.protocol, 0u);
  EXPECT_TRUE(read.version.empty());
  EXPECT_TRUE(reader.failed);
}

}  // namespace
}  // namespace corvantis::proto

namespace corvantis::pipe {
namespace {

TEST(WireFrame, BuildsOneBufferAndRefusesOversizedMessages) {
  proto::Bytes frame;
  ASSERT_TRUE(buildFrame("abc", frame));
  // The literal is split because "\x00abc" would be read as one hexadecimal escape, and the length
  // is given because of the zeros in the header.
  EXPECT_EQ(frame, std::string("\x03\x00\x00\x00" "abc", 7));
  // Built into the same buffer: an empty message has to leave just the four length bytes and
  // nothing of "abc".
  ASSERT_TRUE(buildFrame("", frame));
  EXPECT_EQ(frame, std::string(4, '\0'));

  // The limit itself is allowed, with the header on top of it; one byte more is refused and the
  // output buffer keeps its content.
  proto::Bytes large(kMaxMessageBytes, 'x');
  ASSERT_TRUE(buildFrame(large, frame));
  EXPECT_EQ(frame.size(), kMaxMessageBytes + kFrameHeaderBytes);
  frame = "untouched";
  large.push_back('x');
  EXPECT_FALSE(buildFrame(large, frame));
  EXPECT_EQ(frame, "untouched");
}

TEST(WireFrame, ParsesFramesAgainstTheReadersLimit) {
  auto header = [](std::uint32_t length) {
    proto::Bytes out;
    proto::writeU32(out, length);
    return out;
  };
  struct Case {
    const char* name;
    proto::Bytes input;
    std::uint32_t limit;
    FrameParse result;
    proto::Bytes message;
    std::size_t used;
  };
  // The limit is checked as soon as the four length bytes are in: a length over it is tooLong even
  // though no byte of the body has come, while one equal to it just waits for more. With two
  // frames in the buffer only the first is taken, 4 + 2 = 6 bytes.
  const Case cases[] = {
      {"nothing yet", proto::Bytes(), kRequestLimit, FrameParse::needMore, "", 0},
      {"three bytes of length", proto::Bytes(3, '\0'), kRequestLimit, FrameParse::needMore, "", 0},
      {"empty message", header(0), kRequestLimit, FrameParse::complete, "", 4},
      {"body still coming", header(5) + "abc", kRequestLimit, FrameParse::needMore, "", 0},
      {"one frame of two", header(2) + "ab" + header(1) + "c", kRequestLimit,
       FrameParse::complete, "ab", 6},
      {"request length equal to the limit", header(kRequestLimit), kRequestLimit,
       FrameParse::needMore, "", 0},
      {"request length over the limit", header(kRequestLimit + 1), kRequestLimit,
       FrameParse::tooLong, "", 0},
      {"reply length over the limit", header(kReplyLimit + 1), kReplyLimit, FrameParse::tooLong,
       "", 0},
      {"largest length", header(0xFFFFFFFF), kReplyLimit, FrameParse::tooLong, "", 0},
  };
  for (const auto& c : cases) {
    // Preset to values no case expects, so a used count or a message that parseFrame did not set
    // would show.
    proto::Bytes message = "stale";
    std::size_t used = 99;
    EXPECT_EQ(parseFrame(c.input.data(), c.input.size(), c.limit, message, used), c.result)
        << c.name;
    EXPECT_EQ(used, c.used) << c.name;
    if (c.result == FrameParse::complete) {
      EXPECT_EQ(message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(frameLengthAllowed(kRequestLimit, kRequestLimit));
  EXPECT_FALSE(frameLengthAllowed(kRequestLimit + 1, kRequestLimit));
  // Lowest byte first: 78 56 34 12 reads as 0x12345678.
  const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(frameLength(bytes), 0x12345678u);
}

}  // namespace
}  // namespace corvantis::pipe

namespace corvantis::proto {
namespace {

// The service's way with a request: a frame under the request limit, a kind, the kind's payload
// read straight through, and acceptance only when every byte was used. The kinds here stand for
// the shapes the catalogue uses: the hello, bare numbers, texts, and record lists.
struct DecodedRequest {
  bool accepted = false;
  Bytes reencoded;  // the accepted payload written again from what was read
};

// Each value goes into again as soon as it is read, even after a failed read; the result is given
// out only if complete() holds at the end. Bytes behind the first frame are not looked at, as used
// is not compared with the frame's size.
DecodedRequest decodeRequest(const Bytes& frame) {
  DecodedRequest result;
  Bytes body;
  std::size_t used = 0;
  if (pipe::parseFrame(frame.data(), frame.size(), pipe::kRequestLimit, body, used) !=
      pipe::FrameParse::complete) {
    return result;
  }
  // Too short to hold a kind.
  if (body.size() < 4) return result;
  Reader reader(body);
  const std::uint32_t kind = reader.readU32();
  Bytes again = begin(kind);
  switch (kind) {
    case 1:
      writeHello(again, readHello(reader));
      break;
    case 4:
      writeU64(again, reader.readU64());
      writeU64(again, reader.readU64());
      break;
    case 9:
      writeText(again, reader.readText());
      writeBool(again, reader.readBool());
      writeText(again, reader.readText());
      break;
    case 11: {
      auto rows = reader.readRecordList<ProcessRow>(readProcessRow);
      // The count written is that of the rows read. It can differ from the claimed one only when
      // the reader has failed, and then nothing is accepted.
      writeU32(again, static_cast<std::uint32_t>(rows.size()));
      for (const auto& row : rows) writeProcessRow(again, row);
      break;
    }
    case 12: {
      auto rows = reader.readRecordList<AutorunRow>(readAutorunRow);
      writeU32(again, static_cast<std::uint32_t>(rows.size()));
      for (const auto& row : rows) writeAutorunRow(again, row);
      break;
    }
    case 13:
      writeFileChanges(again, readFileChanges(reader));
      break;
    case 14:
      writeSnapshot(again, readSnapshot(reader));
      break;
    case 15:
      writeBytes(again, reader.readBytes());
      writeTextList(again, reader.readTextList());
      break;
    default:
      return result;  // unknown request
  }
  // Refuses both a cut payload and one with bytes left over, before anything is handed to the
  // caller.
  if (!reader.complete()) return result;
  result.accepted = true;
  result.reencoded = std::move(again);
  return result;
}

// Makes one valid message for each kind that decodeRequest knows. A kind added there needs a seed
// here, or the mutations will hardly ever reach its reader.
std::vector<Bytes> seedRequests() {
  std::vector<Bytes> seeds;
  Bytes hello = begin(1);
  writeHello(hello, Hello{L"2.1.128", protocolVersion, {L"C:\\Users\\a\\Desktop", L"C:\\Temp"}});
  seeds.push_back(hello);
  Bytes numbers = begin(4);
  writeU64(numbers, 77);
  writeU64(numbers, 78);
  seeds.push_back(numbers);
  Bytes texts = begin(9);
  writeText(texts, L"C:\\Tools\\app.exe");
  writeBool(texts, true);
  writeText(texts, L"secret");
  seeds.push_back(texts);
  ProcessRow row;
  row.id = 5;
  row.name = L"app.exe";
  row.signature.signer = L"Maker";
  Bytes rows = begin(11);
  writeU32(rows, 2);
  writeProcessRow(rows, row);
  // A record left at its defaults follows the filled one, so empty texts and zeros within a list
  // are covered too.
  writeProcessRow(rows, ProcessRow());
  seeds.push_back(rows);
  AutorunRow autorun;
  autorun.name = L"Entry";
  autorun.kind = autostart::Kind::Services;
  Bytes autoruns = begin(12);
  writeU32(autoruns, 1);
  writeAutorunRow(autoruns, autorun);
  seeds.push_back(autoruns);
  FilesReply files;
  files.hasChanges = true;
  files.status.latest.resize(1);
  // The first event stays at its defaults and only the second gets a path.
  files.events.resize(2);
  files.events[1].path = L"C:\\x.exe";
  Bytes filesBytes = begin(13);
  writeFileChanges(filesBytes, files);
  seeds.push_back(filesBytes);
  Snapshot snapshot;
  snapshot.processRowsChanged = true;
  // Takes over the rows built for kinds 11 and 12, so the snapshot holds filled records as well.
  snapshot.processRows.push_back(row);
  snapshot.autorunRowsChanged = true;
  snapshot.autorunRows.push_back(autorun);
  snapshot.status.startsPerSecond = {1, 2, 3};
  snapshot.status.scanProblems = {L"", L"x"};
  Bytes snapshotBytes = begin(14);
  writeSnapshot(snapshotBytes, snapshot);
  seeds.push_back(snapshotBytes);
  Bytes mixed = begin(15);
  writeBytes(mixed, "abc");
  writeTextList(mixed, {L"a", L"b"});
  seeds.push_back(mixed);
  return seeds;
}

TEST(WireFuzz, MutatedRequestsAreRefusedOrDecodedConsistently) {
  const auto seeds = seedRequests();
  for (const auto& seed : seeds) {
    proto::Bytes frame;
    // Unchanged seeds must be accepted first; otherwise refusals in the loop would say nothing
    // about the mutations.
    ASSERT_TRUE(pipe::buildFrame(seed, frame));
    ASSERT_TRUE(decodeRequest(frame).accepted) << "seed of kind " << int(seed[0]);
  }

  // A fixed start value makes the same build repeat the same rounds, so the round number in a
  // failure message is enough to find the case again.
  std::mt19937 random(20261216);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value; the callers
  // check for an empty message or add 1.
  auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  // Counts that are small but wrong, and counts around the limits of 16 and 32 bits and of the
  // sign.
  const std::uint32_t lyingCounts[] = {0, 1, 2, 0x7F, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  int accepted = 0;
  int refused = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 100000; ++round) {
    Bytes message = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(6)) {
        case 0:  // flip a byte
          // The mask is 1 to 255, never 0, so the chosen byte does change.
          if (!message.empty()) message[pick(message.size())] ^= static_cast<char>(1 + pick(255));
          break;
        case 1:  // cut the tail
          // The new length runs from 0 to the full size, so the message can become empty or stay
          // whole.
          message.resize(pick(message.size() + 1));
          break;
        case 2:  // insert bytes
          message.insert(pick(message.size() + 1), 1 + pick(8), static_cast<char>(pick(256)));
          break;
        case 3:  // remove a run
          if (!message.empty()) {
            const std::size_t at = pick(message.size());
            // Stays within the message: with 10 bytes and at = 7, pick(3) gives 0 to 2 and so 1 to
            // 3 bytes go.
            message.erase(at, 1 + pick(message.size() - at));
          }
          break;
        case 4:  // plant a lying count
          if (message.size() >= 4) {
            Bytes count;
            writeU32(count, lyingCounts[pick(std::size(lyingCounts))]);
            // Overwrites four bytes in place. With size - 3 possible positions they always fit: a
            // message of 4 bytes has only position 0.
            message.replace(pick(message.size() - 3), 4, count);
          }
          break;
        default:  // append trailing bytes
          message.append(1 + pick(3), static_cast<char>(pick(256)));
          break;
      }
    }
    Bytes frame;
    ASSERT_TRUE(pipe::buildFrame(message, frame));
    // About one frame in fifty gets a wrong length. It has to come after buildFrame, which writes
    // the right one, and the four header bytes are there even for an empty message.
    if (pick(50) == 0) frame[pick(4)] ^= static_cast<char>(1 + pick(255));  // damage the length
    const DecodedRequest decoded = decodeRequest(frame);
    if (!decoded.accepted) {
      ++refused;
      continue;
    }
    ++accepted;
    // A valid decode is a fixed point: what it wrote decodes to the same bytes again.
    Bytes again;
    // Compares with the bytes written from the first decode, not with the mutated message: a bool
    // byte of 2 is accepted but written back as 1, so those two may differ.
    ASSERT_TRUE(pipe::buildFrame(decoded.reencoded, again));
    const DecodedRequest second = decodeRequest(again);
    ASSERT_TRUE(second.accepted) << "round " << round;
    ASSERT_EQ(second.reencoded, decoded.reencoded) << "round " << round;
  }
  // Both counts must be above zero, or the mutations were all too harsh or all without effect, and
  // one half of the test checked nothing.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  // A planted count must cost no more than the bytes present; reading or reserving for billions of
  // items would show here as lost time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace corvantis::proto
