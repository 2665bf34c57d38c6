// Is a program file digitally signed, by whom, and does the signature hold: the embedded signature
// first (WinVerifyTrust), then, for a file that carries none, the system's signed catalogues.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace corvantis {

enum class SignatureStatus : std::int32_t {
  Pending = 0,       // a fresh record; no check produces it
  Signed = 1,
  Unsigned = 2,
  HashMismatch = 3,  // the contents changed after signing
  Untrusted = 4,     // the chain ends at an untrusted, revoked or distrusted certificate
  Expired = 5,
  Error = 6,         // the check itself failed: the file could not be examined
};

struct SignatureInfo {
  SignatureStatus status = SignatureStatus::Pending;
  std::wstring signer;         // simple display name of the signing certificate's subject
  bool catalogSigned = false;  // the status comes from a catalogue that lists the file's hash
  // The signing chain ends at a Microsoft root, by the platform's own chain policy (no name text
  // decides it).
  bool microsoftRoot = false;
  // SHA-256 (hex) of the signing certificate's public key: who signed, where a display name proves
  // nothing (anybody can put any name in a certificate).
  std::wstring signerKey;
  bool operator==(const SignatureInfo&) const = default;
};

// Opens the path through openForReading (device paths work) and checks it; Error when it does not open.
SignatureInfo readSignature(const std::wstring& path);
// Checks a file the caller opened with read access; `path` is that file's path. The handle stays
// open, its file position moves, so no other thread may use it meanwhile.
SignatureInfo readSignatureFromHandle(const std::wstring& path, HANDLE file);
// The same with the revocation of every certificate of the chain checked (online when needed): for
// a decision that hands the machine over, such as starting a downloaded installer.
SignatureInfo readSignatureRevocationChecked(const std::wstring& path, HANDLE file);
// "Signed", "Unsigned", "Hash mismatch", "Untrusted", "Expired", "Error"; "…" for anything else.
const wchar_t* signatureStatusName(SignatureStatus status);
// The status a WinVerifyTrust result stands for.
SignatureStatus signatureStatusFromResult(LONG result);

// Replaces the whole check behind readSignature and readSignatureFromHandle, so tests can give a
// signed file (under Wine every file is unsigned). An empty function restores the real check.
// Returns the previous replacement.
using SignatureReader = std::function<SignatureInfo(const std::wstring& path, HANDLE file)>;
SignatureReader setSignatureReader(SignatureReader reader);

// The two platform steps the check is made of, and the order in which it runs them.
struct SignatureCalls {
  // One verify-and-close pass on the embedded signature; returns the trust result and fills the
  // signer's facts (`signer`, `microsoftRoot`, `signerKey`) for the results that name one.
  // `cacheOnly` forbids fetching certificates.
  std::function<LONG(const std::wstring& path, HANDLE file, bool cacheOnly, SignatureInfo& signer)> verifyEmbedded;
  // The catalogue lookup: true when a catalogue lists the file, `info` then filled.
  std::function<bool(const std::wstring& path, HANDLE file, SignatureInfo& info)> verifyCatalog;
};
// The real calls of the platform; with `revocation` every certificate's revocation is checked.
SignatureCalls systemSignatureCalls(bool revocation = false);
// The check with the given calls: the embedded pass, a second pass that may go online when the
// chain cannot be built offline, then the catalogues for an unsigned file.
SignatureInfo checkSignature(const SignatureCalls& calls, const std::wstring& path, HANDLE file);

}  // namespace corvantis
