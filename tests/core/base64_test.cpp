/*
 * Checks the base64 encoder and both modes of the decoder: the lenient one skips line breaks,
 * while the strict one refuses them, stray characters and wrong padding.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    for (bool strict : {false, true}) {
      // Old content shows that decoding replaces the output, even with nothing for an empty text.
      std::string decoded = "junk";
      ASSERT_TRUE(base64Decode(text, decoded, strict)) << text;
      EXPECT_EQ(decoded, bytes);
    }
  }
  std::string big(100000, '\0');
  // The step 7 shares no factor with 256, so the bytes run through all 256 values.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string text = base64Encode(big);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  std::string back;
  ASSERT_TRUE(base64Decode(text, back, true));
  EXPECT_EQ(back, big);
}

TEST(Base64Test, StrictRefusesWhatTheSystemDecoderSkips) {
  std::string bytes;
  EXPECT_TRUE(base64Decode("Zm9v\r\nYmFy", bytes));
  EXPECT_EQ(bytes, "foobar");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm 9v", "====", "Zg==Zg==", "Zm9v\r\nYmFy"}) {
    std::string out = "junk";
    EXPECT_FALSE(base64Decode(bad, out, true)) << bad;
    // A refusal must also clear the output, leaving no partly decoded bytes.
    EXPECT_TRUE(out.empty()) << bad;
  }
}

}  // namespace
}  // namespace corvantis
