// What the autorun rows ask the engine about a program: its file facts (cached by size and
// last-write time, hashed at background priority behind the process checks), who allowed it to
// run, which marks its entry holds, and its maker's name.
#include <windows.h>

#include "core/file_identity.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/signature.h"
#include "core/text.h"
#include "engine/engine.h"

namespace corvantis {

namespace {

// Answers questions about one program from four tables on the Engine, each guarded by its own
// mutex: file facts, company names, allowances and marks. The two file lookups first ask Windows
// for size and last-write time and use a cached record only if both still match, so an edited file
// is read again. File reading and hashing run with no table locked. Allowances go in through
// rememberAllowedProgram and are tested against the current settings and lists when allowedByText
// reads them.
constexpr std::size_t kCompanyCacheLimit = 5000;
constexpr std::size_t kFactsCacheLimit = 5000;
constexpr std::size_t kAllowedLimit = 8192;
constexpr int kYieldRounds = 100;
constexpr DWORD kYieldMs = 20;

// Joins the two 32-bit halves into one number: high 1 and low 5 give 4294967301. The cast must
// come before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t fileTimeNumber(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Size and last-write time of a file; false for a folder or a path that cannot be described.
bool describeFile(const std::wstring& path, std::uint64_t& size, std::uint64_t& lastWrite) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // On failure both output parameters keep the values the caller gave them, so they mean nothing
  // unless the result is true.
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  lastWrite = fileTimeNumber(data.ftLastWriteTime);
  return true;
}

}  // namespace

FileVerdict Engine::fileFacts(const std::wstring& path) {
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  if (!describeFile(path, size, lastWrite)) return FileVerdict();
  const std::wstring key = pathKey(path);
  // When this hook is set it replaces cache, wait and disk read, but the path must still describe
  // an existing file to get this far.
  if (seams.classify) return seams.classify(path, key);
  {
    std::lock_guard<std::mutex> lock(factsMutex);
    const auto found = factsCache.find(key);
    if (found != factsCache.end() && found->second.size == size && found->second.lastWrite == lastWrite) {
      return found->second.verdict;
    }
  }
  // Starting programs come first: wait up to 2 s while process checks are queued.
  for (int round = 0; round < kYieldRounds; ++round) {
    // Stopping ends only the wait; the file is still opened and hashed afterwards.
    if (autostartMonitor && autostartMonitor->stopping.load()) break;
    {
      // The inner block releases queueMutex before the sleep, so checks can be queued and taken
      // while this thread waits.
      std::lock_guard<std::mutex> lock(queueMutex);
      if (checkQueue.empty()) break;
    }
    Sleep(kYieldMs);
  }
  // One handle serves the file id, the hash and the signature, so all three describe the same
  // opened file even if the path is replaced meanwhile.
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) return FileVerdict();
  FileVerdict verdict;
  verdict.fileId = fileIdOf(file.get());
  verdict.lastWrite = verdict.fileId.lastWrite;
  // Background mode is ended only if this call began it. Beginning fails when the thread is
  // already in that mode, and ending it then would undo the caller's setting.
  const bool background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != FALSE;
  verdict.hashes = hashFile(file.get());
  if (background) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
  // Only a verdict with valid hashes is cached. After a failed read the next call tries again
  // instead of repeating the failure.
  if (verdict.hashes.valid) {
    verdict.signature = readSignatureFromHandle(path, file.get());
    rules.cacheVerdict(key, verdict);
    std::lock_guard<std::mutex> lock(factsMutex);
    if (factsCache.size() > kFactsCacheLimit) factsCache.clear();
    // The size and time stored are those taken before the wait and the hashing. If the file
    // changed in between, the next lookup sees other values and reads it again.
    factsCache[key] = FactsRecord{size, lastWrite, verdict};
  }
  return verdict;
}

// Looks for the hash first and the path second, then copies the record out so that the settings
// and rules are consulted after allowedLock is released. An empty result means no allowance that
// still counts.
std::wstring Engine::allowedByText(const std::wstring& key, const std::wstring& sha256) {
  Allower found;
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(allowedLock);
    // The prefixes keep hashes and paths apart in one map. An empty hash skips straight to the
    // path lookup.
    auto it = sha256.empty() ? allowedPrograms.end() : allowedPrograms.find(L"s:" + sha256);
    if (it == allowedPrograms.end()) it = allowedPrograms.find(L"p:" + key);
    if (it != allowedPrograms.end()) {
      found = it->second;
      any = true;
    }
  }
  if (!any) return std::wstring();
  // An allowance counts only while its reason still holds.
  if (found.allowerSha256.empty()) return config.current()->signedChildren ? found.allower + L" (signed parent)" : L"";
  // With an allower hash on record, the allowance lasts only while that hash is still a trusted
  // tree; no cleanup of the table is needed when it stops being one.
  return rules.isTrustedTree(found.allowerSha256) ? found.allower + L" (trusted tree)" : L"";
}

void Engine::rememberAllowedProgram(const std::wstring& path, const std::wstring& sha256, const std::wstring& allower,
                                    const std::wstring& allowerSha256) {
  if (path.empty() && sha256.empty()) return;
  const std::wstring key = path.empty() ? std::wstring() : pathKey(path);
  std::lock_guard<std::mutex> lock(allowedLock);
  // The limit is checked before inserting and the whole table is dropped: 8192 records can still
  // grow to 8194, and the next call starts again from empty.
  if (allowedPrograms.size() > kAllowedLimit) allowedPrograms.clear();
  // Stored under both keys, so a file is found by its hash after a move and by its path when no
  // hash could be read. A later allowance replaces the earlier one.
  if (!key.empty()) allowedPrograms[L"p:" + key] = {allower, allowerSha256};
  if (!sha256.empty()) allowedPrograms[L"s:" + sha256] = {allower, allowerSha256};
}

// Collects the flags of all marks on one entry key. makeAutorunRow passes the entry's disabled
// state as includeSwitchedOff, so quarantined and flagged show only while the entry is off.
std::uint32_t Engine::markBitsFor(const std::wstring& key, const std::wstring& sha256, bool includeSwitchedOff) {
  using autostart::MarkType;
  std::uint32_t bits = 0;
  std::lock_guard<std::mutex> lock(marksLock);
  for (const autostart::Mark& mark : autorunMarks) {
    if (mark.key != key) continue;
    switch (mark.type) {
      case MarkType::watch:
        bits |= AutorunRowFlag::watched;
        break;
      case MarkType::trusted:
        // Trust belongs to the file contents: once the program's hash changes, the mark no longer
        // gives the flag.
        if (mark.sha256 == sha256) bits |= AutorunRowFlag::trusted;
        break;
      case MarkType::quarantined:
        if (includeSwitchedOff) bits |= AutorunRowFlag::quarantined;
        break;
      case MarkType::flagged:
        if (includeSwitchedOff && mark.sha256 == sha256) bits |= AutorunRowFlag::flaggedDisabled;
        break;
    }
  }
  return bits;
}

std::wstring Engine::fileCompanyName(const std::wstring& path) {
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  if (!describeFile(path, size, lastWrite)) return std::wstring();
  const std::wstring key = pathKey(path);
  {
    std::lock_guard<std::mutex> lock(companyMutex);
    const auto found = companyCache.find(key);
    if (found != companyCache.end() && found->second.size == size && found->second.lastWrite == lastWrite) {
      return found->second.company;
    }
  }
  std::wstring company;
  DWORD handle = 0;
  const DWORD infoSize = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // An infoSize of 0 gives an empty buffer and skips the reading below; the empty name is still
  // cached, so the file is not asked again until it changes.
  std::vector<unsigned char> info(infoSize);
  if (infoSize != 0 && GetFileVersionInfoW(path.c_str(), 0, infoSize, info.data())) {
    std::vector<std::wstring> candidates;
    void* translations = nullptr;
    UINT translationBytes = 0;
    if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &translations, &translationBytes) &&
        translations != nullptr && translationBytes >= 4) {
      const auto* pairs = static_cast<const WORD*>(translations);
      // Counts bytes while pairs is indexed in 2-byte words: i = 4 reads pairs[2] and pairs[3],
      // the second language and code page. The bound leaves out an incomplete last pair.
      for (UINT i = 0; i + 4 <= translationBytes; i += 4) {
        wchar_t block[64];
        swprintf_s(block, L"\\StringFileInfo\\%04x%04x\\CompanyName", pairs[i / 2], pairs[i / 2 + 1]);
        candidates.push_back(block);
      }
    }
    // Tried after the languages the file declares, and also when it declares none: US English with
    // the Unicode and the Windows-1252 code page.
    candidates.push_back(L"\\StringFileInfo\\040904b0\\CompanyName");
    candidates.push_back(L"\\StringFileInfo\\040904e4\\CompanyName");
    for (const std::wstring& candidate : candidates) {
      void* value = nullptr;
      UINT length = 0;
      if (!VerQueryValueW(info.data(), candidate.c_str(), &value, &length) || value == nullptr || length == 0) continue;
      std::wstring text(static_cast<const wchar_t*>(value), length);
      // The reported length includes the terminator, so the text is cut at the first null before
      // trimming. A blank name then falls through to the next candidate.
      const std::size_t nul = text.find(L'\0');
      if (nul != std::wstring::npos) text.resize(nul);
      text = trim(text);
      if (!text.empty()) {
        company = text;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(companyMutex);
  if (companyCache.size() > kCompanyCacheLimit) companyCache.clear();
  companyCache[key] = CompanyRecord{size, lastWrite, company};
  return company;
}

}  // namespace corvantis
