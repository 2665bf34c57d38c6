/*
 * Turns a watchdog password into a text record, checks typed passwords against such a record, and
 * takes in a file handed over through a folder. Hashing and checking share one key derivation: a
 * new record gets random salt and the current iteration count, while a check parses salt, count
 * and key out of the record and derives with those. A record that does not parse never reaches the
 * derivation. The handover is separate: it pins the folder, opens the file once, and does the
 * owner and link tests, the read and the deletion through that handle.
 */
#include "service/watchdog_password.h"

#include <windows.h>
#include <bcrypt.h>

#include "core/handle.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "core/text.h"
#include "service/machine_switches.h"
#include "service/process_protection.h"

namespace corvantis::service {
namespace {

constexpr wchar_t kAlgorithm[] = L"pbkdf2-sha256";
// These bounds apply to counts parsed from a record. The upper one caps the work a single check
// can cost; kPasswordIterations lies between them, so new records parse back.
constexpr std::uint32_t kMinIterations = 1000;
constexpr std::uint32_t kMaxIterations = 10000000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Returns -1 for anything but a hex digit, so a caller needs only a sign test. 'B' gives 1 + 10 =
// 11.
int nibble(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Digits only, at most eight of them (so no overflow), within the accepted range.
bool parseIterations(const std::wstring& text, std::uint32_t& iterations) {
  // Leading zeros count towards the length: "00001000" is accepted as 1000, while the same number
  // written with nine digits is refused.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (value < kMinIterations || value > kMaxIterations) return false;
  // Assigned only after every test, so a refused text leaves the caller's count unchanged.
  iterations = value;
  return true;
}

}  // namespace

bool hexDecode(const std::wstring& text, std::vector<unsigned char>& bytes) {
  bytes.clear();
  // The even length checked here is what keeps text[i + 1] inside the string in the loop below.
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      // Digits already decoded are dropped, so a failure never hands back a partial result.
      bytes.clear();
      return false;
    }
    // "A3" becomes 10 << 4 | 3 = 163.
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

bool pbkdf2Sha256(const std::wstring& password, const std::vector<unsigned char>& salt, std::uint32_t iterations,
                  unsigned char (&output)[32]) {
  // The HMAC flag is required: BCryptDeriveKeyPBKDF2 uses the provider as its keyed pseudo-random
  // function.
  BCryptAlgorithm algorithm;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    return false;
  std::string secret = toUtf8(password);
  // Gives the call a non-null pointer when the password or salt is empty. The length passed is
  // still 0, so this byte is not part of the input.
  static unsigned char noBytes = 0;
  NTSTATUS status = BCryptDeriveKeyPBKDF2(
      algorithm.get(), secret.empty() ? &noBytes : reinterpret_cast<PUCHAR>(secret.data()),
      static_cast<ULONG>(secret.size()), salt.empty() ? &noBytes : const_cast<PUCHAR>(salt.data()),
      static_cast<ULONG>(salt.size()), iterations, output, sizeof(output), 0);
  // Wipes the UTF-8 copy on success and failure alike, before the status is looked at. The
  // caller's wide string is not touched.
  SecureZeroMemory(secret.data(), secret.size());
  return BCRYPT_SUCCESS(status);
}

std::wstring hashWatchdogPassword(const std::wstring& password) {
  // Fresh salt for each record, so hashing the same password twice gives two different records.
  std::vector<unsigned char> salt(kSaltBytes);
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, salt.data(), static_cast<ULONG>(salt.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return {};
  unsigned char key[kKeyBytes];
  if (!pbkdf2Sha256(password, salt, kPasswordIterations, key)) return {};
  // The field order must match parseRecord. With the current constants the record takes 13 + 6 +
  // 32 + 64 characters and three separators, 118 in all, well within kMaxRecordLength.
  std::wstring record = std::wstring(kAlgorithm) + L"$" + std::to_wstring(kPasswordIterations) + L"$" +
                        hexText(salt.data(), salt.size()) + L"$" + hexText(key, sizeof(key));
  SecureZeroMemory(key, sizeof(key));
  return record;
}

namespace {

struct Record {
  std::uint32_t iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> key;
};

// On failure `parsed` may be partly filled, so callers must not use it. The salt may have any
// non-zero length, but the key must be exactly kKeyBytes: verifyWatchdogPassword indexes it up to
// that bound without checking again.
bool parseRecord(const std::wstring& record, Record& parsed) {
  std::vector<std::wstring> fields = split(record, L'$');
  if (fields.size() != 4 || fields[0] != kAlgorithm) return false;
  if (!hexDecode(fields[2], parsed.salt) || !hexDecode(fields[3], parsed.key) || parsed.key.size() != kKeyBytes) {
    return false;
  }
  return parseIterations(fields[1], parsed.iterations);
}

}  // namespace

bool isWatchdogPasswordRecord(const std::wstring& record) {
  Record parsed;
  // The length is tested first, so an overlong text is refused without being split or decoded.
  return record.size() <= kMaxRecordLength && parseRecord(record, parsed);
}

bool verifyWatchdogPassword(const std::wstring& record, const std::wstring& password) {
  Record parsed;
  if (!parseRecord(record, parsed)) return false;
  const std::vector<unsigned char>& salt = parsed.salt;
  const std::vector<unsigned char>& expected = parsed.key;
  // The record's own count is used, not kPasswordIterations, so raising the constant leaves
  // existing records usable.
  const std::uint32_t iterations = parsed.iterations;
  unsigned char derived[kKeyBytes];
  if (!pbkdf2Sha256(password, salt, iterations, derived)) return false;
  // Every byte is compared, so the time taken does not tell where the keys differ.
  unsigned char difference = 0;
  // A bit once set stays set: 0x5A against 0x5B leaves 1, and equal bytes later cannot clear it.
  for (std::size_t i = 0; i < kKeyBytes; ++i) difference |= static_cast<unsigned char>(derived[i] ^ expected[i]);
  SecureZeroMemory(derived, sizeof(derived));
  return difference == 0;
}

bool checkWatchdogPassword(const std::wstring& password) {
  std::wstring record = readWatchdogPassword();
  // With no record every password is refused, the empty one included.
  if (record.empty()) return false;
  return verifyWatchdogPassword(record, password);
}

namespace {

std::wstring temporaryFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // GetTempPathW returns the needed size instead of the length when the buffer is too small, hence
  // the upper test. The empty result is reported as a missing folder by takeHandedOverFile.
  return length == 0 || length > MAX_PATH ? std::wstring() : stripTrailingSlashes(std::wstring(buffer, length));
}

// The whole file, when it holds at most `limit` bytes.
bool readSmall(HANDLE file, std::uint64_t limit, std::string& bytes) {
  LARGE_INTEGER size{};
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) return false;
  bytes.assign(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  // An empty file is a successful read of nothing.
  if (bytes.empty()) return true;
  // A short read counts as failure, so the caller never gets a truncated file.
  return ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size();
}

}  // namespace

bool takeHandedOverFile(const std::wstring& path, std::uint64_t sizeLimit, std::string& bytes, std::wstring& problem,
                        const HandoverChecks& checks) {
  bytes.clear();
  problem.clear();
  const std::wstring folderText = checks.folder.empty() ? temporaryFolder() : checks.folder;
  PinnedFolder folder;
  folder.seam = checks.seam;
  const FolderProblem opened = folderText.empty() ? FolderProblem::missing : folder.open(folderText, 0);
  if (opened != FolderProblem::none) {
    problem = L"the temporary folder " + folderText + L" " + folderProblemText(opened, folder.lastError);
    return false;
  }
  // However the caller spelled it, the path must name this folder: its own folder pinned is this one.
  const std::wstring name = fileNameOf(path);
  PinnedFolder named;
  named.seam = checks.seam;
  // The comparison uses the paths the two pinned folders report, not the text the caller passed.
  if (name.empty() || named.open(folderOf(path), 0) != FolderProblem::none || !pathsEqual(named.path, folder.path)) {
    problem = L"it is not in your temporary folder";
    return false;
  }
  named.close();
  // No other handle may write it while it is checked and read.
  Handle file;
  // Opened by bare name inside the pinned folder, so the caller's path is not resolved again.
  // READ_CONTROL lets the owner be read and DELETE lets the same handle remove the file.
  if (!folder.openFile(name, GENERIC_READ | READ_CONTROL | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                       OPEN_EXISTING, file)) {
    // Saved at once, because later calls may overwrite the thread's last error.
    const DWORD error = GetLastError();
    problem = error == ERROR_CANT_ACCESS_FILE       ? std::wstring(L"it is a link")
              : error == ERROR_SHARING_VIOLATION ? std::wstring(L"another program has it open")
                                                 : windowsErrorText(error);
    return false;
  }
  const bool owned = checks.ownerTest ? checks.ownerTest(file.get()) : ownerIsSid(file.get(), processUserSid());
  if (!owned) {
    problem = L"it is not your file";
    return false;
  }
  // A second hard link would keep the contents reachable under another name after the deletion.
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
      standard.NumberOfLinks != 1) {
    problem = L"it has more than one name";
    return false;
  }
  if (!readSmall(file.get(), sizeLimit, bytes)) {
    // What was read before the failure is wiped, not just released.
    SecureZeroMemory(bytes.data(), bytes.size());
    bytes.clear();
    problem = L"it cannot be read whole";
    return false;
  }
  // Meant for this one run: it goes, whatever it holds.
  markForDeletion(file.get());
  return true;
}

}  // namespace corvantis::service
