// The disk cache of VirusTotal answers, vt_cache.tsv in the data folder: one line per file, its
// SHA-256, "found" or "notfound", the two counts and when the answer arrived, between an opening
// and a closing line (a file without the closing line was cut short and is set aside). A report is kept for
// 7 days and a "not found" for 1 day; older lines are not loaded and drop out at the next save.
//
// These are members of the VirusTotal scope (VirusTotal::loadCache and so on): `VirusTotal` in
// net/virustotal.h inherits them. The engine owns the one map and its lock; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "net/virustotal_result.h"

namespace corvantis {

struct VirusTotalCacheFile {
  // One remembered answer.
  struct CacheEntry {
    VirusTotalResult result;
    std::uint64_t time = 0;  // UTC FILETIME when the answer arrived

    static constexpr std::uint64_t kFoundWindow = 6'048'000'000'000ULL;   // 7 days in 100 ns
    static constexpr std::uint64_t kNotFoundWindow = 864'000'000'000ULL;  // 1 day

    // Found answers for 7 days, not-found ones for 1 day, nothing else ever; an entry dated
    // after `now` is not fresh either.
    bool isFresh(std::uint64_t now) const;
  };

  // Keyed by the SHA-256 as 64 lower-case hexadecimal characters.
  using Cache = std::unordered_map<std::wstring, CacheEntry>;

  // The fresh entries of the file at `path`; an empty map when it cannot be read. Broken lines
  // are skipped; a later line for the same hash wins.
  static Cache loadCache(const std::wstring& path, std::uint64_t now);
  // Replaces the file with the entries fresh at `now` (no entry lines when there are none).
  // Failures are not reported: the old file then stays.
  static void saveCache(const std::wstring& path, const Cache& cache, std::uint64_t now);
  // A found or not-found answer for the hash, however old (a failed lookup falls back on it).
  static bool cacheLookup(const Cache& cache, const std::wstring& sha256, VirusTotalResult& result);

  // The file's text for the entries fresh at `now`, in the map's order.
  static std::string cacheText(const Cache& cache, std::uint64_t now);
};

}  // namespace corvantis
