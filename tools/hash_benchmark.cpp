// Prints how fast the one-pass SHA-256 + MD5 hashing runs beside a plain read of the same file.
// Usage: hash_benchmark [size in MiB, default 256]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/text.h"

namespace {

using namespace corvantis;

bool writeTestFile(const std::wstring& path, unsigned long long bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!file) return false;
  std::vector<unsigned char> block(1 << 20);
  unsigned state = 12345;
  for (auto& b : block) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  for (unsigned long long done = 0; done < bytes; done += block.size()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr)) return false;
  }
  return true;
}

double plainReadMs(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return -1;
  std::vector<unsigned char> block(1 << 20);
  double start = steadyMilliseconds();
  DWORD got = 0;
  while (ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
  }
  return steadyMilliseconds() - start;
}

double hashMs(const std::wstring& path, FileHashes& out) {
  double start = steadyMilliseconds();
  out = hashFileAtPath(path);
  return steadyMilliseconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path = std::wstring(temp) + L"corvantis-hash-benchmark.bin";
  if (mib == 0 || !writeTestFile(path, mib << 20)) {
    std::fprintf(stderr, "Could not write the %llu MiB test file.\n", mib);
    return 1;
  }
  // One warm-up pass so both measurements read from the file cache.
  plainReadMs(path);
  const double readMs = plainReadMs(path);
  FileHashes hashes;
  const double bothMs = hashMs(path, hashes);
  DeleteFileW(path.c_str());
  if (!hashes.valid || readMs <= 0 || bothMs <= 0) {
    std::fprintf(stderr, "The measurement failed.\n");
    return 1;
  }
  const double mb = static_cast<double>(mib << 20) / 1e6;
  std::printf("file size:              %llu MiB\n", mib);
  std::printf("plain read:             %8.1f ms  %8.1f MB/s\n", readMs, mb / (readMs / 1000.0));
  std::printf("SHA-256 + MD5 one pass: %8.1f ms  %8.1f MB/s\n", bothMs, mb / (bothMs / 1000.0));
  std::printf("sha256 %s\nmd5    %s\n", toUtf8(hashes.sha256).c_str(), toUtf8(hashes.md5).c_str());
  return 0;
}
