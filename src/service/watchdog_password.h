// The watchdog password is never stored: the machine keeps a salted PBKDF2-HMAC-SHA256 record of
// it, "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>", and every check derives the key again
// from the typed password. Records with another iteration count (1000 to 10000000) still check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace corvantis::service
