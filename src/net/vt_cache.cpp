/*
 * Keeps VirusTotal answers between runs in a tab-separated text file. loadCache reads it into a
 * map keyed by hash, and cacheText turns the map back into the text that saveCache writes; both
 * drop entries that isFresh rejects, so old answers leave the file by themselves. The caller
 * passes the map and the current time, and no state is held here.
 */
#include "net/vt_cache.h"

#include <cwchar>
#include <string_view>
#include <vector>

#include "config/atomic_file.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr FileEnds kCacheFileEnds{"# Corvantis VirusTotal answers\r\n", "# end", "\r\n"};

// Lower-case only: the map compares keys exactly, so a hash must have one spelling.
bool isCacheHash(const std::wstring& text) {
  if (text.size() != 64) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

std::int32_t readCount(const std::wstring& field) {
  return static_cast<std::int32_t>(std::wcstol(field.c_str(), nullptr, 10));
}

}  // namespace

// Kinds other than found and notFound have a window of 0 and are never fresh. An entry dated after
// `now`, as when the clock was set back, is stale too.
bool VirusTotalCacheFile::CacheEntry::isFresh(std::uint64_t now) const {
  std::uint64_t window = 0;
  if (result.kind == VirusTotalResult::found) window = kFoundWindow;
  else if (result.kind == VirusTotalResult::notFound) window = kNotFoundWindow;
  return now >= time && now - time < window;
}

VirusTotalCacheFile::Cache VirusTotalCacheFile::loadCache(const std::wstring& path, std::uint64_t now) {
  Cache cache;
  std::string text;
  if (readWholeFile(path, text) != 0) return cache;
  if (completenessOf(text, kCacheFileEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"the answers it held are asked again.");
    return cache;
  }
  forEachTextLine(text, [&](std::string_view line, int) {
    std::vector<std::wstring> fields = split(fromUtf8(std::string(line)), L'\t');
    // A malformed line is skipped alone; fields beyond the fifth are ignored.
    if (fields.size() < 5 || !isCacheHash(fields[0])) return;
    CacheEntry entry;
    if (fields[1] == L"found") entry.result.kind = VirusTotalResult::found;
    else if (fields[1] == L"notfound") entry.result.kind = VirusTotalResult::notFound;
    else entry.result.kind = VirusTotalResult::error;
    entry.result.malicious = readCount(fields[2]);
    entry.result.engines = readCount(fields[3]);
    entry.time = std::wcstoull(fields[4].c_str(), nullptr, 10);
    // An unknown kind word became error above and is dropped here. When a hash occurs twice, the
    // last fresh line wins.
    if (entry.isFresh(now)) cache[fields[0]] = entry;
  });
  return cache;
}

std::string VirusTotalCacheFile::cacheText(const Cache& cache, std::uint64_t now) {
  std::string text;
  for (const auto& [hash, entry] : cache) {
    // Also leaves out error, queued and pending entries, which is why two words are enough below.
    if (!entry.isFresh(now)) continue;
    text += toUtf8(hash);
    text += entry.result.kind == VirusTotalResult::found ? "\tfound\t" : "\tnotfound\t";
    text += std::to_string(entry.result.malicious) + "\t" + std::to_string(entry.result.engines) + "\t" +
            std::to_string(entry.time) + "\r\n";
  }
  return framedFileText(kCacheFileEnds, text);
}

void VirusTotalCacheFile::saveCache(const std::wstring& path, const Cache& cache, std::uint64_t now) {
  // The engine saves after every answer; a failed write keeps the old file, which only costs
  // lookups that the next save repeats.
  writeFileReplacing(path, cacheText(cache, now), 2);
}

// Age is not checked: an entry answers for as long as it stays in the map. On false `result` is
// untouched.
bool VirusTotalCacheFile::cacheLookup(const Cache& cache, const std::wstring& sha256, VirusTotalResult& result) {
  auto it = cache.find(sha256);
  if (it == cache.end()) return false;
  if (it->second.result.kind != VirusTotalResult::found && it->second.result.kind != VirusTotalResult::notFound) {
    return false;
  }
  result = it->second.result;
  return true;
}

}  // namespace corvantis
