// Feeds the real request dispatcher 100,000 damaged requests made from valid ones with a fixed
// seed. Every one must get a well-formed reply, and a request refused as malformed or unknown must
// have touched nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "service/proto_records.h"
#include "service/request_dispatch.h"
#include "support/temp_folder.h"
#include "service/request_test_double.h"

namespace corvantis {
namespace {

using proto::Bytes;

// Each entry is one well-formed request, 40 in all, from which mutate makes the damaged ones. The
// fields are appended in the order they are written here, so a change of a request's layout has to
// be followed here, or its seed is already malformed before any damage.
std::vector<Bytes> validRequests() {
  std::vector<Bytes> out;
  const auto add = [&](std::uint32_t kind, auto fields) {
    Bytes request = proto::begin(kind);
    fields(request);
    out.push_back(request);
  };
  const auto none = [](Bytes&) {};
  // The same word as RecordingHost::storedPassword, so a request whose password survives the
  // damage passes verifyPassword.
  const auto password = [](Bytes& b) { proto::writeText(b, L"right"); };
  add(1, [](Bytes& b) { proto::writeHello(b, proto::Hello{L"2.1.128", proto::protocolVersion, {L"C:\\Temp"}}); });
  for (std::uint32_t kind : {3u, 7u, 11u, 15u, 16u, 24u, 26u, 27u, 29u, 30u, 37u}) add(kind, none);
  add(6, [](Bytes& b) { proto::writeU64(b, 4); proto::writeBool(b, true); });
  add(12, [](Bytes& b) { proto::writeU64(b, 21); });
  add(36, [&](Bytes& b) { proto::writeU64(b, 21); proto::writeU8(b, 0); password(b); proto::writeText(b, L"token"); });
  // The count 2 is written by hand and has to match the two ids after it. The test knows an owner
  // entry for 21 but none for 22, so the batch mixes a known row with an unknown one.
  add(38, [](Bytes& b) { proto::writeU8(b, 0); proto::writeU32(b, 2); proto::writeU64(b, 21); proto::writeU64(b, 22); });
  add(39, [](Bytes& b) { proto::writeText(b, std::wstring(32, L'a')); });
  add(41, [](Bytes& b) { proto::writeText(b, std::wstring(32, L'a')); });
  add(4, [](Bytes& b) { proto::writeU64(b, 1); proto::writeU64(b, 2); });
  add(5, [](Bytes& b) { proto::writeU64(b, 0); });
  add(8, password);
  add(9, [&](Bytes& b) { proto::writeBool(b, true); password(b); });
  add(10, [&](Bytes& b) { proto::writeU8(b, 1); proto::writeU64(b, 9); proto::writeBool(b, true); proto::writeBool(b, true); password(b); });
  add(13, [](Bytes& b) { proto::writeBool(b, true); });
  add(14, [](Bytes& b) { proto::writeU8(b, 1); proto::writeText(b, L"line\r\nforged"); });
  add(17, [&](Bytes& b) { proto::writeText(b, L"[General]\r\nTheme=1"); password(b); });
  add(18, [&](Bytes& b) { proto::writeText(b, L"[Files]"); password(b); });
  add(19, password);
  add(20, [&](Bytes& b) {
    proto::writeU8(b, 1); proto::writeText(b, L"C:\\x.exe"); proto::writeText(b, L"note"); proto::writeBool(b, true);
    proto::writeText(b, std::wstring(64, L'a')); proto::writeText(b, L""); proto::writeU64(b, 5); password(b);
  });
  add(21, [&](Bytes& b) { proto::writeText(b, L"C:\\x.exe"); proto::writeBool(b, false); proto::writeU8(b, 1); password(b); });
  add(22, [&](Bytes& b) { proto::writeU8(b, 2); password(b); });
  add(23, [](Bytes& b) { proto::writeText(b, L"C:\\p.exe"); proto::writeText(b, L"n"); });
  add(25, [&](Bytes& b) { proto::writeText(b, L"backup-1"); password(b); });
  add(28, [](Bytes& b) { proto::writeBool(b, true); proto::writeBool(b, false); });
  add(31, [](Bytes& b) { proto::writeTextList(b, {L"C:\\a", L"C:\\b"}); });
  add(32, [&](Bytes& b) { proto::writeBool(b, true); password(b); });
  add(33, [&](Bytes& b) { proto::writeU8(b, 2); password(b); });
  add(34, [&](Bytes& b) { proto::writeU8(b, 0); proto::writeBool(b, true); password(b); });
  add(35, [&](Bytes& b) { proto::writeText(b, L"C:\\x.exe"); proto::writeBool(b, true); password(b); });
  add(40, [&](Bytes& b) { proto::writeU8(b, 1); proto::writeBool(b, true); proto::writeTextList(b, {L"C:\\y.exe"}); password(b); });
  return out;
}

// Applies one to four steps, each to the result of the one before. A step may do nothing, so the
// result can equal the original, and a cut at 0 can leave it empty.
Bytes mutate(const Bytes& original, std::mt19937& random) {
  Bytes bytes = original;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    // The offset may be one past the end, which insert and resize accept; the cases that index a
    // byte check for it themselves.
    const std::size_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
    switch (random() % 6) {
      case 0:  // flip one byte
        if (at < bytes.size()) bytes[at] = static_cast<char>(random());
        break;
      case 1:  // cut
        bytes.resize(at);
        break;
      case 2:  // insert a few bytes
        bytes.insert(at, std::string(1 + random() % 4, static_cast<char>(random())));
        break;
      case 3:  // a count or length field made huge
        // Read as a little-endian 32-bit number this is 0x7FFFFFFF, still positive when signed, so
        // a test for negative lengths alone would let it through. The offset need not be the start
        // of a field.
        if (at + 4 <= bytes.size()) bytes.replace(at, 4, "\xff\xff\xff\x7f", 4);
        break;
      case 4:  // another kind
        // Values run from 0 to 43. That takes in 0, which is no kind, and 42 and 43, which have no
        // seed above.
        if (bytes.size() >= 4) bytes[0] = static_cast<char>(random() % 44);
        break;
      default:  // one bit
        // Unlike case 0, which may draw the value already there, the XOR changes the byte every
        // time.
        if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
        break;
    }
  }
  return bytes;
}

TEST(RequestFuzz, DamagedRequestsAreRefusedCleanlyOrServed) {
  test::ScopedDataDir dataDir;
  test::RecordingHost host(dataDir.path());
  // The guard, the approvals and the context live through the whole loop, so what one request
  // leaves in them is still there for the next.
  PasswordGuard guard;
  Approvals approvals;
  RequestContext context(host, guard, approvals);
  host.watchdog = true;
  host.switches = service::ProtectFlags{true, true, true};
  host.engineDouble.rows.resize(1);
  host.engineDouble.rows[0].id = 9;
  host.engineDouble.rows[0].pid = 77;
  host.engineDouble.rows[0].session = 1;
  host.engineDouble.rows[0].userSid = L"S-1-5-21-3";
  // Row 21 is the one the seeds of kinds 12, 36 and 38 name; an id without an entry is answered as
  // unknown.
  host.autorunOwners[21] = L"";

  const std::vector<Bytes> seeds = validRequests();
  // The generator's state carries over from one request to the next, so a failure at some i is
  // reproduced by running from the start, not by starting at i.
  std::mt19937 random(20261216);
  int served = 0;
  int refused = 0;
  for (int i = 0; i < 100000; ++i) {
    // The 40 seeds take turns, 2,500 requests each. Since 40 shares no factor with 7 or 3, each
    // seed meets every pairing of the pid and the i % 3 flag below.
    const Bytes request = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], random);
    pipe::ClientInfo client{1000u + static_cast<std::uint32_t>(i % 7), 1, L"S-1-5-21-" + std::to_wstring(i), i % 3 == 0,
                            true};
    // The call list is emptied for each request, while the log's counter keeps growing and is
    // therefore compared with its value from before.
    host.calls.clear();
    const std::uint64_t logChanges = host.logDouble.changes.load();
    const Bytes reply = dispatchRequest(context, client, request);

    ASSERT_FALSE(reply.empty()) << i;
    proto::Reader reader;
    std::wstring reason;
    if (proto::readReply(reply, reader, reason)) {
      ++served;
      continue;
    }
    ++refused;
    ASSERT_NE(reason, L"The service refused the request.") << i;  // a refusal always says why
    // verifyPassword writes to calls too, so an empty list also shows that no password was
    // compared. Plain reads, such as processRows or processSession, leave no entry and are not
    // caught here.
    if (reason == proto::kMalformedText || reason == proto::kUnknownRequestText) {
      // Only the check of the password may have been consulted: nothing ran.
      ASSERT_TRUE(host.calls.empty()) << i;
      ASSERT_EQ(host.logDouble.changes.load(), logChanges) << i;
    }
  }
  // Without both counts the loop would also pass for a dispatcher that refused everything or
  // accepted everything.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace corvantis
