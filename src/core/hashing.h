// SHA-256 and MD5 of files and byte strings. Rules, verdicts, the archive and the VirusTotal
// lookups identify a program file by its SHA-256; the rule lists also store its MD5.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

// Both digests of one file, read in one pass. The empty value (not valid) stands for every failure.
struct FileHashes {
  std::wstring sha256;     // 64 lower-case hexadecimal digits; empty when not computed
  std::wstring md5;        // 32 lower-case hexadecimal digits; empty when not computed
  std::uint64_t size = 0;  // bytes hashed
  bool valid = false;      // sha256 is not empty
};

// Hashes a whole open file from its start, in 1 MiB blocks. When keepGoing is given and turns
// false, the pass stops within one block and gives the empty result; a read error does the same
// (the thread's last error then tells why). Never partial hashes.
FileHashes hashFile(HANDLE file, const std::atomic<bool>* keepGoing = nullptr);
// openForReading with read access, then hashFile; the empty result when the path does not open.
FileHashes hashFileAtPath(const std::wstring& path);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits; empty when the provider is missing.
std::wstring hashBuffer(const std::string& bytes);

// Bytes as hexadecimal digits, two per byte, high digit first.
std::wstring hexText(const unsigned char* bytes, std::size_t count, bool upperCase = false);

namespace test_seams {
// Runs on the MD5 thread of a pass over several blocks before it takes its first block, so a test
// can hold that thread back as a busy machine may. Set it while no pass runs; returns the previous one.
using Md5ThreadStart = std::function<void()>;
Md5ThreadStart setMd5ThreadStart(Md5ThreadStart hook);
}  // namespace test_seams

}  // namespace corvantis
