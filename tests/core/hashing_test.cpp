#include "core/hashing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/file_identity.h"
#include "core/give_way.h"
#include "core/handle.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// 3 MiB and a bit of pseudo-random bytes, so the pass crosses block boundaries and ends mid-block.
// The digests were computed apart from the program with sha256sum and md5sum.
constexpr std::size_t kGeneratedSize = 3 * 1048576 + 12345;
constexpr wchar_t kGeneratedSha256[] = L"8c451c7f435b00a23d35749f9e3526dea47d2bce48713888b6c4c2d4ef2b1a31";
constexpr wchar_t kGeneratedMd5[] = L"6e26607de18b775fe5ee109310ff7453";
// Ten blocks, more than a pass keeps in hand, from the same generator.
constexpr std::size_t kLongSize = 9 * 1048576 + 777;
constexpr wchar_t kLongSha256[] = L"b0e025ed934c1ac6f74614c84e9fdb52eb37ee05c914d4a5d4739387a5a47bf8";
constexpr wchar_t kLongMd5[] = L"8d416b6694688fe083cb9afeeb443ff0";

std::string generatedContent(std::size_t size = kGeneratedSize) {
  std::string bytes(size, '\0');
  std::uint32_t x = 1;
  for (auto& byte : bytes) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

class HashingTest : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir_;
  test::TempFolder folder_;
};

TEST_F(HashingTest, MultiMegabyteFileMatchesKnownDigests) {
  std::wstring path = folder_.child(L"generated.bin");
  ASSERT_TRUE(test::writeFileBytes(path, generatedContent()));
  FileHashes hashes = hashFileAtPath(path);
  EXPECT_TRUE(hashes.valid);
  EXPECT_EQ(hashes.sha256, kGeneratedSha256);
  EXPECT_EQ(hashes.md5, kGeneratedMd5);
  EXPECT_EQ(hashes.size, kGeneratedSize);
}

TEST_F(HashingTest, SmallFilesMatchKnownDigests) {
  struct Case {
    std::string content;
    const wchar_t* sha256;
    const wchar_t* md5;
  };
  const Case cases[] = {
      {"", L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", L"d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       L"900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const Case& c : cases) {
    std::wstring path = folder_.child(L"small.bin");
    ASSERT_TRUE(test::writeFileBytes(path, c.content));
    FileHashes hashes = hashFileAtPath(path);
    EXPECT_TRUE(hashes.valid) << c.content;
    EXPECT_EQ(hashes.sha256, c.sha256) << c.content;
    EXPECT_EQ(hashes.md5, c.md5) << c.content;
    EXPECT_EQ(hashes.size, c.content.size());
  }
}

TEST_F(HashingTest, HashFileRewindsTheHandle) {
  std::wstring path = folder_.child(L"abc.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "abc"));
  Handle file(openForReading(path, GENERIC_READ));
  ASSERT_TRUE(file.valid());
  LARGE_INTEGER end{};
  ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_END));
  FileHashes hashes = hashFile(file.get());
  EXPECT_EQ(hashes.md5, L"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hashes.size, 3u);
}

TEST_F(HashingTest, ClearedKeepGoingFlagGivesTheEmptyResult) {
  // One block, hashed on the calling thread; several, with the MD5 on a thread of its own.
  for (const std::string& content : {std::string("abc"), generatedContent()}) {
    SCOPED_TRACE(content.size());
    std::wstring path = folder_.child(L"content.bin");
    ASSERT_TRUE(test::writeFileBytes(path, content));
    Handle file(openForReading(path, GENERIC_READ));
    ASSERT_TRUE(file.valid());

    std::atomic<bool> stop{false};
    FileHashes stopped = hashFile(file.get(), &stop);
    EXPECT_FALSE(stopped.valid);
    EXPECT_TRUE(stopped.sha256.empty());
    EXPECT_TRUE(stopped.md5.empty());
    EXPECT_EQ(stopped.size, 0u);

    std::atomic<bool> go{true};
    const FileHashes hashes = hashFile(file.get(), &go);
    EXPECT_TRUE(hashes.valid);
    EXPECT_EQ(hashes.size, content.size());
  }
}

TEST_F(HashingTest, APassGivesWayBeforeEachBlockWithTheSameDigests) {
  struct Case {
    std::string content;
    const wchar_t* sha256;
    int blocks;  // read with data; one more read finds the end
  };
  const Case cases[] = {
      {"abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 1},
      {generatedContent(), kGeneratedSha256, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    std::wstring path = folder_.child(L"content.bin");
    ASSERT_TRUE(test::writeFileBytes(path, c.content));
    int calls = 0;
    FileHashes hashes;
    {
      ScopedGiveWay counting([](void* context) { ++*static_cast<int*>(context); }, &calls);
      hashes = hashFileAtPath(path);
    }
    EXPECT_EQ(hashes.sha256, c.sha256);
    EXPECT_EQ(hashes.size, c.content.size());
    EXPECT_EQ(calls, c.blocks + 1);
  }
}

TEST_F(HashingTest, APassDoesNotWaitForTheMd5ThreadToRun) {
  // The MD5 thread held back at its start, as a busy machine may keep it from a processor: the
  // reading thread goes on through the file all the same, and the digests come out right.
  std::wstring path = folder_.child(L"long.bin");
  ASSERT_TRUE(test::writeFileBytes(path, generatedContent(kLongSize)));
  constexpr int kReads = 11;  // ten blocks, then the read that finds the end
  std::atomic<int> reads{0};
  std::atomic<bool> readerReachedTheEnd{false};
  const test_seams::Md5ThreadStart previous = test_seams::setMd5ThreadStart([&] {
    const ULONGLONG giveUpAt = GetTickCount64() + 5000;
    while (reads.load() < kReads && GetTickCount64() < giveUpAt) Sleep(1);
    readerReachedTheEnd = reads.load() >= kReads;
  });
  FileHashes hashes;
  {
    ScopedGiveWay counting([](void* context) { ++*static_cast<std::atomic<int>*>(context); }, &reads);
    hashes = hashFileAtPath(path);
  }
  test_seams::setMd5ThreadStart(previous);
  EXPECT_TRUE(readerReachedTheEnd);
  EXPECT_EQ(hashes.sha256, kLongSha256);
  EXPECT_EQ(hashes.md5, kLongMd5);
  EXPECT_EQ(hashes.size, kLongSize);
}

TEST_F(HashingTest, UnreadableInputsGiveTheEmptyResult) {
  std::wstring path = folder_.child(L"abc.txt");
  ASSERT_TRUE(test::writeFileBytes(path, "abc"));
  // Opened for attributes only: the first read fails, and no digest of nothing may come out.
  Handle attributesOnly(openForReading(path, FILE_READ_ATTRIBUTES));
  ASSERT_TRUE(attributesOnly.valid());

  const FileHashes results[] = {
      hashFile(nullptr),
      hashFile(INVALID_HANDLE_VALUE),
      hashFile(attributesOnly.get()),
      hashFileAtPath(folder_.child(L"missing.bin")),
  };
  for (const FileHashes& hashes : results) {
    EXPECT_FALSE(hashes.valid);
    EXPECT_TRUE(hashes.sha256.empty());
    EXPECT_TRUE(hashes.md5.empty());
    EXPECT_EQ(hashes.size, 0u);
  }
}

TEST(HashBufferTest, KnownDigests) {
  EXPECT_EQ(hashBuffer(""), L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashBuffer("abc"), L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashBuffer(generatedContent()), kGeneratedSha256);
}

TEST(HexTextTest, DigitsHighFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexText(bytes, 4), L"000fa5ff");
  EXPECT_EQ(hexText(bytes, 4, true), L"000FA5FF");
  EXPECT_EQ(hexText(bytes, 0), L"");
}

}  // namespace
}  // namespace corvantis
