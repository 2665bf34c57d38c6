// Prints how fast the program's one pass (SHA-256 and MD5 from one read of the file, the MD5 on a
// second thread) runs beside the two hashes in sequence on one thread (each block fed to SHA-256,
// then to MD5), SHA-256 alone and MD5 alone over the same file, in the same block size and with the
// same providers. In every round the sequence and the one pass take turns several times, so both
// meet the same load; each round's ratio (of their sums) is printed, and the one pass must never
// be the slower.
// Usage: hash_benchmark [size in MiB, default 64] [rounds, default 5] [busy threads, default 0]
// Busy threads spin beside the measurement, to see it on a loaded machine ("cores" for one per core).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/text.h"

namespace {

using namespace corvantis;

constexpr DWORD kBlockSize = 1048576;  // the one pass reads in blocks of this size too
constexpr int kTurns = 6;              // of the sequence and the one pass in each round

bool writeTestFile(const std::wstring& path, unsigned long long bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!file) return false;
  std::vector<unsigned char> block(kBlockSize);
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

// The algorithms over the file, read as the one pass reads it, each block fed to them in the order
// given on one thread; -1 when it failed.
double sequenceMs(const std::wstring& path, const std::vector<const wchar_t*>& algorithmNames) {
  std::vector<BCryptAlgorithm> algorithms(algorithmNames.size());
  std::vector<corvantis::BCryptHash> hashes(algorithmNames.size());
  for (std::size_t i = 0; i < algorithmNames.size(); ++i) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithms[i].put(), algorithmNames[i], nullptr, 0))) return -1;
  }
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return -1;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  const double start = steadyMilliseconds();
  for (std::size_t i = 0; i < algorithms.size(); ++i) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithms[i].get(), hashes[i].put(), nullptr, 0, nullptr, 0, 0))) return -1;
  }
  DWORD got = 0;
  while (ReadFile(file.get(), buffer.get(), kBlockSize, &got, nullptr) && got > 0) {
    for (corvantis::BCryptHash& hash : hashes) {
      if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), buffer.get(), got, 0))) return -1;
    }
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    unsigned char digest[32] = {};
    const ULONG length = std::wstring(algorithmNames[i]) == BCRYPT_MD5_ALGORITHM ? 16 : 32;
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hashes[i].get(), digest, length, 0))) return -1;
  }
  return steadyMilliseconds() - start;
}

double onePassMs(const std::wstring& path) {
  const double start = steadyMilliseconds();
  const FileHashes hashes = hashFileAtPath(path);
  return hashes.valid ? steadyMilliseconds() - start : -1;
}

// Threads that spin until the object goes, as other work on a busy machine.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long long sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
    }
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const unsigned busy = argc > 3 ? (std::string(argv[3]) == "cores" ? std::thread::hardware_concurrency()
                                                                     : static_cast<unsigned>(std::atoi(argv[3])))
                                 : 0;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path = std::wstring(temp) + L"corvantis-hash-benchmark.bin";
  if (mib == 0 || !writeTestFile(path, mib << 20)) {
    std::fprintf(stderr, "Could not write the %llu MiB test file.\n", mib);
    return 1;
  }
  const std::vector<const wchar_t*> sha256{BCRYPT_SHA256_ALGORITHM};
  const std::vector<const wchar_t*> md5{BCRYPT_MD5_ALGORITHM};
  const std::vector<const wchar_t*> both{BCRYPT_SHA256_ALGORITHM, BCRYPT_MD5_ALGORITHM};
  sequenceMs(path, sha256);  // one warm-up pass so every measurement reads from the file cache

  std::vector<double> shaMs, md5Ms, sequence, onePass, speedups;
  {
    BusyThreads load(busy);
    for (int i = 0; i < rounds; ++i) {
      shaMs.push_back(sequenceMs(path, sha256));
      md5Ms.push_back(sequenceMs(path, md5));
      // The two the comparison is about, back to back, in turns.
      double sequenceSum = 0;
      double onePassSum = 0;
      for (int turn = 0; turn < kTurns; ++turn) {
        const bool sequenceFirst = turn % 2 == 0;
        const double first = sequenceFirst ? sequenceMs(path, both) : onePassMs(path);
        const double second = sequenceFirst ? onePassMs(path) : sequenceMs(path, both);
        sequence.push_back(sequenceFirst ? first : second);
        onePass.push_back(sequenceFirst ? second : first);
        sequenceSum += sequence.back();
        onePassSum += onePass.back();
      }
      speedups.push_back(sequenceSum / onePassSum);
    }
  }
  DeleteFileW(path.c_str());
  for (const std::vector<double>* measured : {&shaMs, &md5Ms, &sequence, &onePass}) {
    if (std::any_of(measured->begin(), measured->end(), [](double ms) { return ms <= 0; })) {
      std::fprintf(stderr, "The measurement failed.\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(mib << 20) / 1e6;
  auto line = [mb](const char* what, const std::vector<double>& ms) {
    const double best = *std::min_element(ms.begin(), ms.end());
    std::printf("%-34s best %8.1f ms  %8.1f MB/s   median %8.1f ms\n", what, best, mb / (best / 1000.0), median(ms));
  };
  std::printf("file size: %llu MiB, %d rounds of %d turns, %u busy threads beside it (%u cores)\n", mib, rounds,
              kTurns, busy, std::thread::hardware_concurrency());
  line("SHA-256 alone:", shaMs);
  line("MD5 alone:", md5Ms);
  line("SHA-256 then MD5, in sequence:", sequence);
  line("SHA-256 + MD5, one pass:", onePass);
  std::printf("in sequence / one pass (time), per round:");
  for (double speedup : speedups) std::printf(" %.2f", speedup);
  std::printf("\nworst %.2f, median %.2f (1.00 or more: the one pass is never the slower)\n",
              *std::min_element(speedups.begin(), speedups.end()), median(speedups));
  return 0;
}
