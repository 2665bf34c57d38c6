/*
 * Determines whether a file's Authenticode signature holds and who signed it. A read passes from
 * an open handle to checkSignature, which tries the embedded signature with cached data, allows
 * network retrieval only when the chain could not be built, and turns to the system's catalogues
 * only when the file has no signature of its own. Both kinds of signature end in verifyPass, where
 * WinVerifyTrust gives the verdict and signerFromState copies the signer's facts before the state
 * is closed. The readers share one seam, so a single replacement answers for all of them.
 */
#include "core/signature.h"

// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>
// clang-format on

#include <vector>

#include "core/file_identity.h"
#include "core/handle.h"
#include "core/hashing.h"
#include "core/seam.h"

namespace corvantis {
namespace {

Seam<SignatureInfo(const std::wstring&, HANDLE)>& readerSeam() {
  static Seam<SignatureInfo(const std::wstring&, HANDLE)> seam;
  return seam;
}

// Windows calls report a missing handle in two ways: CreateFileW returns INVALID_HANDLE_VALUE,
// others return null.
bool validHandle(HANDLE file) { return file != nullptr && file != INVALID_HANDLE_VALUE; }

SignatureInfo errorInfo() {
  SignatureInfo info;
  info.status = SignatureStatus::Error;
  return info;
}

// The signer's facts from a verified state: its simple display name, the hash of its public key
// and whether its chain ends at a Microsoft root. Left empty where a step yields nothing.
void signerFromState(HANDLE state, SignatureInfo& info) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return;
  // Index 0 without the counter-signer flag picks the first signer of the file itself, not the one
  // that time-stamped it.
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return;
  // The chain runs from the signer's own certificate at index 0 up towards the root.
  PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
  if (certificate == nullptr) return;
  wchar_t name[256] = {};
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  info.signer = name;
  // Hashes the public key rather than the certificate, so a certificate renewed with the same key
  // pair gives the same value.
  const CRYPT_BIT_BLOB& key = certificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  if (key.pbData != nullptr && key.cbData > 0) {
    info.signerKey = hashBuffer(std::string(reinterpret_cast<const char*>(key.pbData), key.cbData));
  }
  if (signer->pChainContext != nullptr) {
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The return value says only whether the policy could be checked; the verdict is in dwError,
    // so both must agree.
    info.microsoftRoot = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, signer->pChainContext,
                                                          &para, &status) &&
                         status.dwError == 0;
  }
}

// One verify-and-close pass. The caller has zeroed `data` and set its union choice and pointer.
LONG verifyPass(WINTRUST_DATA& data, bool cacheOnly, bool revocation, SignatureInfo& signer) {
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
  // Keeps the provider's state open in hWVTStateData after the call, where signerFromState reads
  // it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = (revocation ? WTD_REVOCATION_CHECK_CHAIN : WTD_REVOCATION_CHECK_NONE) |
                     (cacheOnly ? WTD_CACHE_ONLY_URL_RETRIEVAL : 0);
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE in place of a window tells WinVerifyTrust that there is no interactive
  // user.
  HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG result = WinVerifyTrust(noUser, &action, &data);
  // An expired certificate or an untrusted root still leaves a chain that names the signer; after
  // other failures the signer's fields stay empty.
  if (result == ERROR_SUCCESS || result == CERT_E_EXPIRED || result == CERT_E_UNTRUSTEDROOT) {
    signerFromState(data.hWVTStateData, signer);
    // Only a chain that holds can stand for Microsoft.
    if (result != ERROR_SUCCESS) signer.microsoftRoot = false;
  }
  // Runs whatever the verdict was, or the state would leak. It must come after signerFromState,
  // whose pointers lead into that state, and its own result is dropped in favour of the first.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noUser, &action, &data);
  return result;
}

LONG verifyEmbeddedSignature(const std::wstring& path, HANDLE file, bool cacheOnly, bool revocation,
                             SignatureInfo& signer) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  // Verification reads through the caller's open handle, so the path is not opened a second time.
  fileInfo.hFile = file;
  fileInfo.pgKnownSubject = nullptr;
  WINTRUST_DATA data{};
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  return verifyPass(data, cacheOnly, revocation, signer);
}

// The two catalogue functions of Windows 8 and later, which the toolchain's import library lacks.
using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
using CalcHashFromFileHandle2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

// Looks the functions up at run time and leaves both pointers null when wintrust.dll cannot be
// loaded. The module is not freed, so the pointers stay valid.
struct CatalogFunctions {
  AcquireContext2 acquireContext2 = nullptr;
  CalcHashFromFileHandle2 calcHashFromFileHandle2 = nullptr;
  CatalogFunctions() {
    HMODULE wintrust = GetModuleHandleW(L"wintrust.dll");
    // Restricts the search to System32, so a DLL of the same name beside the program is not picked
    // up.
    if (wintrust == nullptr) wintrust = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (wintrust == nullptr) return;
    acquireContext2 = reinterpret_cast<AcquireContext2>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"));
    calcHashFromFileHandle2 =
        reinterpret_cast<CalcHashFromFileHandle2>(GetProcAddress(wintrust, "CryptCATAdminCalcHashFromFileHandle2"));
  }
};

const CatalogFunctions& catalogFunctions() {
  static const CatalogFunctions functions;
  return functions;
}

// Looks the file's hash up with one algorithm (null: the system's default); true when a catalogue
// lists it, `info` then filled from the catalogue's signature.
bool verifyWithAlgorithm(const CatalogFunctions& functions, const wchar_t* algorithm, const std::wstring& path,
                         HANDLE file, SignatureInfo& info) {
  HCATADMIN admin = nullptr;
  if (!functions.acquireContext2(&admin, nullptr, algorithm, nullptr, 0)) return false;

  bool found = false;
  DWORD hashSize = 0;
  // With no buffer this call only reports the size the algorithm needs, 32 bytes for SHA-256. If
  // it fails, hashSize stays 0 and the lookup is skipped.
  functions.calcHashFromFileHandle2(admin, file, &hashSize, nullptr, 0);
  std::vector<BYTE> hash(hashSize, 0);
  LARGE_INTEGER start{};
  // Rewinds so the hash does not depend on where earlier reads left the file pointer, which the
  // caller shares through the handle.
  if (hashSize > 0 && SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
      functions.calcHashFromFileHandle2(admin, file, &hashSize, hash.data(), 0)) {
    // Takes the first catalogue that lists the hash; later ones are not tried.
    HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), hashSize, 0, nullptr);
    if (catalog != nullptr) {
      CATALOG_INFO catalogInfo{};
      catalogInfo.cbStruct = sizeof(catalogInfo);
      if (CryptCATCatalogInfoFromContext(catalog, &catalogInfo, 0)) {
        // Catalogues name their members by the hash written in hexadecimal, so the tag comes from
        // the same bytes as the lookup.
        std::wstring memberTag = hexText(hash.data(), hashSize, true);
        WINTRUST_CATALOG_INFO member{};
        member.cbStruct = sizeof(member);
        member.dwCatalogVersion = 0;
        member.pcwszCatalogFilePath = catalogInfo.wszCatalogFile;
        member.pcwszMemberTag = memberTag.c_str();
        member.pcwszMemberFilePath = path.c_str();
        member.hMemberFile = file;
        member.pbCalculatedFileHash = hash.data();
        member.cbCalculatedFileHash = hashSize;
        member.hCatAdmin = admin;
        WINTRUST_DATA data{};
        data.dwUnionChoice = WTD_CHOICE_CATALOG;
        data.pCatalog = &member;
        // verifyPass fills the signer's fields in `info` first, then its result becomes the
        // status. This pass uses cached data only and makes no revocation check.
        info.status = signatureStatusFromResult(verifyPass(data, true, false, info));
        info.catalogSigned = true;
        // Set even when the status is not Signed: being listed ends the search, and the second
        // algorithm is not tried.
        found = true;
      }
      // The catalogue context belongs to `admin`, so it has to be released before it.
      CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
    }
  }
  CryptCATAdminReleaseContext(admin, 0);
  return found;
}

bool verifyCatalogSignature(const std::wstring& path, HANDLE file, SignatureInfo& info) {
  const CatalogFunctions& functions = catalogFunctions();
  // Without both functions the file counts as not listed, and checkSignature keeps its Unsigned
  // result.
  if (functions.acquireContext2 == nullptr || functions.calcHashFromFileHandle2 == nullptr) return false;
  return verifyWithAlgorithm(functions, L"SHA256", path, file, info) ||
         verifyWithAlgorithm(functions, nullptr, path, file, info);
}

}  // namespace

SignatureStatus signatureStatusFromResult(LONG result) {
  switch (result) {
    case ERROR_SUCCESS:
      return SignatureStatus::Signed;
    // These three mean that no signature was found or that the file's format is not one a provider
    // handles. Unsigned is also the only status that sends checkSignature to the catalogues, so
    // moving a code in or out of this group changes which files are looked up.
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_PROVIDER_UNKNOWN:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
      return SignatureStatus::Unsigned;
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_BAD_MSG:
      return SignatureStatus::HashMismatch;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_REVOKED:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
      return SignatureStatus::Untrusted;
    case CERT_E_EXPIRED:
      return SignatureStatus::Expired;
    // Takes in failures to reach a verdict: CERT_E_REVOCATION_FAILURE, for one, reads as Error and
    // not as Untrusted.
    default:
      return SignatureStatus::Error;
  }
}

const wchar_t* signatureStatusName(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::Signed:
      return L"Signed";
    case SignatureStatus::Unsigned:
      return L"Unsigned";
    case SignatureStatus::HashMismatch:
      return L"Hash mismatch";
    case SignatureStatus::Untrusted:
      return L"Untrusted";
    case SignatureStatus::Expired:
      return L"Expired";
    case SignatureStatus::Error:
      return L"Error";
    default:
      return L"\u2026";
  }
}

SignatureCalls systemSignatureCalls(bool revocation) {
  SignatureCalls calls;
  // Captures the revocation choice by value, so it outlives this call; cacheOnly stays an argument
  // because checkSignature varies it between passes.
  calls.verifyEmbedded = [revocation](const std::wstring& path, HANDLE file, bool cacheOnly, SignatureInfo& signer) {
    return verifyEmbeddedSignature(path, file, cacheOnly, revocation, signer);
  };
  calls.verifyCatalog = verifyCatalogSignature;
  return calls;
}

SignatureInfo checkSignature(const SignatureCalls& calls, const std::wstring& path, HANDLE file) {
  if (!validHandle(file)) return errorInfo();

  SignatureInfo first;
  LONG result = calls.verifyEmbedded(path, file, true, first);
  first.status = signatureStatusFromResult(result);

  // The chain could not be built from what the machine holds: allow fetching what is missing.
  if (result == CERT_E_CHAINING) {
    // A fresh result keeps the two passes apart, and it counts only when Signed. If the first pass
    // gives CERT_E_CHAINING (Untrusted) and this one CERT_E_EXPIRED, the caller still gets
    // Untrusted.
    SignatureInfo online;
    online.status = signatureStatusFromResult(calls.verifyEmbedded(path, file, false, online));
    if (online.status == SignatureStatus::Signed) return online;
  }

  // A file whose embedded signature is broken (HashMismatch) is not looked up and keeps that
  // status.
  if (first.status == SignatureStatus::Unsigned) {
    SignatureInfo catalog;
    if (calls.verifyCatalog(path, file, catalog)) {
      catalog.catalogSigned = true;
      return catalog;
    }
  }
  return first;
}

SignatureInfo readSignatureFromHandle(const std::wstring& path, HANDLE file) {
  if (!validHandle(file)) return errorInfo();
  if (auto reader = readerSeam().current()) return (*reader)(path, file);
  // Built once, on the first read without a replacement, and then shared by later calls; the
  // revocation-checked reader keeps its own set.
  static const SignatureCalls calls = systemSignatureCalls();
  return checkSignature(calls, path, file);
}

SignatureInfo readSignatureRevocationChecked(const std::wstring& path, HANDLE file) {
  if (!validHandle(file)) return errorInfo();
  // The same seam as above: a replacement gets only the path and handle, so it cannot tell which
  // reader asked.
  if (auto reader = readerSeam().current()) return (*reader)(path, file);
  static const SignatureCalls calls = systemSignatureCalls(true);
  return checkSignature(calls, path, file);
}

SignatureInfo readSignature(const std::wstring& path) {
  // Owned here and closed on return, after the check has finished with it.
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) return errorInfo();
  return readSignatureFromHandle(path, file.get());
}

SignatureReader setSignatureReader(SignatureReader reader) { return readerSeam().replace(std::move(reader)); }

}  // namespace corvantis
