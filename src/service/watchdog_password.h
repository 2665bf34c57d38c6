// The watchdog password is never stored: the machine keeps a salted PBKDF2-HMAC-SHA256 record of
// it, "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>", and every check derives the key again
// from the typed password. Records with another iteration count (1000 to 10000000) still check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pinned_folder.h"
#include "core/protected_files.h"

namespace corvantis::service {

inline constexpr std::uint32_t kPasswordIterations = 200000;

// A new record with a fresh random salt; empty when the random source or the derivation fails.
std::wstring hashWatchdogPassword(const std::wstring& password);
// The longest record the machine stores.
inline constexpr std::size_t kMaxRecordLength = 255;
// The text has the form of a record: the algorithm, an accepted iteration count, a salt and a key of
// 32 bytes in hexadecimal, and no more characters than can be stored.
bool isWatchdogPasswordRecord(const std::wstring& record);
// The record is well formed and the password derives the same key (compared in constant time).
bool verifyWatchdogPassword(const std::wstring& record, const std::wstring& password);
// Checks against the stored record; false when none is stored.
bool checkWatchdogPassword(const std::wstring& password);
// PBKDF2 with HMAC-SHA256 over the UTF-8 form of the password, 32 bytes of output.
bool pbkdf2Sha256(const std::wstring& password, const std::vector<unsigned char>& salt, std::uint32_t iterations,
                  unsigned char (&output)[32]);
// Pairs of hexadecimal digits (either case), high nibble first; false for an empty or odd text.
bool hexDecode(const std::wstring& text, std::vector<unsigned char>& bytes);

// Where the elevated --watchdog command takes the record file that the unelevated window of the same
// user hands it, and whose it must be. Empty members: this process's temporary folder, and owned by
// the user this process runs as; `seam` replaces the folder's file-system calls (links).
struct HandoverChecks {
  std::wstring folder;
  OwnerTest ownerTest;
  PinnedFolderSeam seam;
};
// Reads a handed-over file and deletes it through its handle. It must lie directly in the folder of
// the checks, be a plain file with one name (no link, no second hard link), be owned by the user,
// be open for writing nowhere else and hold at most `sizeLimit` bytes. Otherwise false, with the
// file left alone and the reason in words in `problem`.
bool takeHandedOverFile(const std::wstring& path, std::uint64_t sizeLimit, std::string& bytes, std::wstring& problem,
                        const HandoverChecks& checks = {});

}  // namespace corvantis::service
