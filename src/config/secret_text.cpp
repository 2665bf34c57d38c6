/*
 * Turns secrets into marked DPAPI text and back, and keeps a small memory from plain text to
 * stored form. Reading a marked value through readStoredSecret fills that memory, and
 * storedSecretOf asks it before it calls protectSecret, so a secret that was read and not changed
 * gets its old text back although DPAPI gives a different result for each call. The memory is
 * shared by the whole process and guarded by one mutex.
 */
#include "config/secret_text.h"

#include <windows.h>
#include <wincrypt.h>

#include <iterator>
#include <map>
#include <mutex>

#include "core/base64.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/text.h"

namespace corvantis {

namespace {

// std::size counts the closing null as well: the 7 elements of the marker array give a length of
// 6.
constexpr std::size_t kMarkerLength = std::size(kProtectedSecretMarker) - 1;
// More distinct secrets than a few settings files can hold means something churns: start over.
constexpr std::size_t kMaxRemembered = 16;

// Clears a text that held a secret before its memory goes back to the heap.
void wipe(std::string& bytes) {
  if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}

// Plain text to the stored form last seen or made for it, for storedSecretOf.
struct Remembered {
  std::mutex mutex;
  std::map<std::wstring, std::wstring> storedOf;
};

Remembered& remembered() {
  static Remembered instance;
  return instance;
}

void remember(const std::wstring& plain, const std::wstring& stored) {
  Remembered& r = remembered();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The map is emptied only when a new plain text would become the 17th entry; a new form for a
  // remembered text just replaces the old one.
  if (r.storedOf.size() >= kMaxRemembered && r.storedOf.find(plain) == r.storedOf.end()) r.storedOf.clear();
  r.storedOf[plain] = stored;
}

}  // namespace

bool isProtectedSecret(const std::wstring& stored) {
  return stored.compare(0, kMarkerLength, kProtectedSecretMarker) == 0;
}

bool protectSecret(const std::wstring& plain, std::wstring& stored, std::wstring& reason, bool machineScope) {
  std::string bytes = toUtf8(plain);
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB out{};
  const DWORD scope = machineScope ? CRYPTPROTECT_LOCAL_MACHINE : 0;
  BOOL ok = CryptProtectData(&in, L"Corvantis setting", nullptr, nullptr, nullptr, scope | CRYPTPROTECT_UI_FORBIDDEN,
                             &out);
  // Read before wipe and the text building below, because a later call could overwrite the
  // thread's last error.
  DWORD error = GetLastError();
  wipe(bytes);
  if (!ok) {
    reason = L"The secret could not be protected: " + windowsErrorText(error) + L".";
    return false;
  }
  LocalMemory owner(out.pbData);
  std::wstring text = fromUtf8(base64Encode(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData)));
  if (text.empty()) {
    reason = L"The protected secret could not be encoded.";
    return false;
  }
  stored = kProtectedSecretMarker + text;
  return true;
}

bool unprotectSecret(const std::wstring& stored, std::wstring& plain, std::wstring& reason) {
  std::string sealed;
  // The marker test comes first, since substr throws when the text is shorter than the 6 marker
  // characters.
  if (!isProtectedSecret(stored) || !base64Decode(toUtf8(stored.substr(kMarkerLength)), sealed) || sealed.empty()) {
    reason = L"The stored secret is damaged.";
    return false;
  }
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(sealed.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    reason = L"The stored secret cannot be unprotected on this computer: " + windowsErrorText(GetLastError()) + L".";
    return false;
  }
  LocalMemory owner(out.pbData);
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  plain = fromUtf8(bytes);
  wipe(bytes);
  return true;
}

bool storedSecretOf(const std::wstring& plain, std::wstring& stored) {
  if (plain.empty()) {
    stored.clear();
    return true;
  }
  {
    Remembered& r = remembered();
    // This block ends before remember runs: remember locks the same mutex, and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.storedOf.find(plain);
    if (it != r.storedOf.end()) {
      stored = it->second;
      return true;
    }
  }
  std::wstring reason;
  if (!protectSecret(plain, stored, reason)) {
    logError(L"A key or token in the settings could not be stored protected, so settings.ini keeps its "
             L"previous value for it. " + reason);
    return false;
  }
  remember(plain, stored);
  return true;
}

bool readStoredSecret(const std::wstring& stored, std::wstring& plain, std::wstring& reason) {
  if (!isProtectedSecret(stored)) {
    // Not remembered, so the next storedSecretOf call for this text makes a protected form to
    // write in its place.
    plain = stored;
    return true;
  }
  if (!unprotectSecret(stored, plain, reason)) return false;
  remember(plain, stored);
  return true;
}

}  // namespace corvantis
