/*
 * Checks how a file's signature state is worked out, from single result codes up to real files.
 * The middle layer is driven by a Script, which stands in for the embedded and catalogue checks
 * and records what it was asked, so the order of the fallbacks can be tested without certificates
 * or a network. The last tests open files in a temporary folder and run the real check, or a
 * replaced reader. That reader is a process-wide hook, so the test that sets it also has to put
 * the previous one back.
 */
#include "core/signature.h"

#include <gtest/gtest.h>

// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <string>
#include <vector>

#include "core/handle.h"
#include "core/file_identity.h"
#include "support/temp_folder.h"

namespace corvantis {
namespace {

// A code outside the known groups, such as plain 5, has to end as Error and not as Unsigned or
// Untrusted. The same goes for a revocation check that could not be completed: it says nothing
// about the certificate, whereas CERT_E_REVOKED does and gives Untrusted.
TEST(SignatureStatusTest, TrustResultsMapToStatuses) {
  struct Case {
    LONG result;
    SignatureStatus status;
  };
  const Case cases[] = {
      {ERROR_SUCCESS, SignatureStatus::Signed},
      {TRUST_E_NOSIGNATURE, SignatureStatus::Unsigned},
      {TRUST_E_PROVIDER_UNKNOWN, SignatureStatus::Unsigned},
      {TRUST_E_SUBJECT_FORM_UNKNOWN, SignatureStatus::Unsigned},
      {TRUST_E_BAD_DIGEST, SignatureStatus::HashMismatch},
      {CRYPT_E_BAD_MSG, SignatureStatus::HashMismatch},
      {TRUST_E_SUBJECT_NOT_TRUSTED, SignatureStatus::Untrusted},
      {CERT_E_UNTRUSTEDROOT, SignatureStatus::Untrusted},
      {CERT_E_CHAINING, SignatureStatus::Untrusted},
      {CERT_E_REVOKED, SignatureStatus::Untrusted},
      {CERT_E_UNTRUSTEDTESTROOT, SignatureStatus::Untrusted},
      {TRUST_E_EXPLICIT_DISTRUST, SignatureStatus::Untrusted},
      {CERT_E_EXPIRED, SignatureStatus::Expired},
      {TRUST_E_FAIL, SignatureStatus::Error},
      {CERT_E_REVOCATION_FAILURE, SignatureStatus::Error},
      {TRUST_E_ACTION_UNKNOWN, SignatureStatus::Error},
      {CERT_E_WRONG_USAGE, SignatureStatus::Error},
      {5, SignatureStatus::Error},
  };
  // Hex makes a failing code readable as the Windows headers write it, for example 800b0100 for
  // TRUST_E_NOSIGNATURE.
  for (const Case& c : cases) EXPECT_EQ(signatureStatusFromResult(c.result), c.status) << std::hex << c.result;
}

TEST(SignatureStatusTest, Names) {
  struct Case {
    int value;
    const wchar_t* name;
  };
  const Case cases[] = {{0, L"\u2026"}, {1, L"Signed"},  {2, L"Unsigned"}, {3, L"Hash mismatch"}, {4, L"Untrusted"},
                        {5, L"Expired"}, {6, L"Error"}, {7, L"\u2026"},   {-1, L"\u2026"}};
  // The numbers are written out, so reordering the enum fails here. Values past either end, 7 and
  // -1, show the same ellipsis as value 0.
  for (const Case& c : cases) {
    EXPECT_STREQ(signatureStatusName(static_cast<SignatureStatus>(c.value)), c.name) << c.value;
  }
}

// Scripted answers of the two platform steps, with a record of what the check asked.
struct Script {
  std::vector<LONG> embeddedResults;     // one per pass, in order
  std::vector<std::wstring> signers;     // the signer each pass reports
  bool catalogFound = false;
  SignatureInfo catalog;
  std::vector<bool> cacheOnlyFlags;      // one per pass made
  int catalogCalls = 0;

  // The returned functions capture this, so the Script has to outlive them and must not be moved
  // while they are in use.
  SignatureCalls calls() {
    SignatureCalls calls;
    calls.verifyEmbedded = [this](const std::wstring&, HANDLE, bool cacheOnly, SignatureInfo& signer) {
      // The number of flags recorded so far is the index of this pass. It has to be read before
      // the push_back: the first pass gets 0, the online repeat gets 1.
      std::size_t pass = cacheOnlyFlags.size();
      cacheOnlyFlags.push_back(cacheOnly);
      signer.signer = pass < signers.size() ? signers[pass] : L"";
      // A pass beyond the scripted ones answers with a failure that maps to Error, so an extra
      // pass spoils the status as well as the list of flags.
      return pass < embeddedResults.size() ? embeddedResults[pass] : TRUST_E_FAIL;
    };
    calls.verifyCatalog = [this](const std::wstring&, HANDLE, SignatureInfo& info) {
      ++catalogCalls;
      // When nothing is found, info is left untouched, so the caller keeps what it had.
      if (catalogFound) info = catalog;
      return catalogFound;
    };
    return calls;
  }
};

TEST(CheckSignatureTest, FallbackOrder) {
  struct Case {
    const char* name;
    std::vector<LONG> results;
    std::vector<std::wstring> signers;
    bool catalogFound;
    SignatureInfo catalog;
    SignatureStatus status;
    std::wstring signer;
    bool catalogSigned;
    std::vector<bool> passes;  // cache-only flag of each embedded pass
    int catalogCalls;
  };
  // Both catalogue answers carry false in their last field, while the cases expect true. The flag
  // therefore has to be set by checkSignature itself, for an untrusted catalogue signer as well.
  const SignatureInfo catalogSigned{SignatureStatus::Signed, L"Catalog Maker", false};
  const SignatureInfo catalogUntrusted{SignatureStatus::Untrusted, L"Odd Maker", false};
  // Only CERT_E_CHAINING leads to a second pass, this time with cacheOnly false; if that fails
  // too, its signer is dropped, as "Ignored" shows. Only an unsigned result leads to the
  // catalogue. An altered file or a failed check must not reach it: the last case offers a good
  // catalogue answer and still expects Error with no catalogue call.
  const Case cases[] = {
      {"signed", {ERROR_SUCCESS}, {L"Maker"}, false, {}, SignatureStatus::Signed, L"Maker", false, {true}, 0},
      {"expired", {CERT_E_EXPIRED}, {L"Maker"}, false, {}, SignatureStatus::Expired, L"Maker", false, {true}, 0},
      {"untrusted root", {CERT_E_UNTRUSTEDROOT}, {L"Maker"}, false, {}, SignatureStatus::Untrusted, L"Maker", false,
       {true}, 0},
      {"chain completed online", {CERT_E_CHAINING, ERROR_SUCCESS}, {L"", L"Online Maker"}, false, {},
       SignatureStatus::Signed, L"Online Maker", false, {true, false}, 0},
      {"chain never completes", {CERT_E_CHAINING, CERT_E_CHAINING}, {L"", L"Ignored"}, false, {},
       SignatureStatus::Untrusted, L"", false, {true, false}, 0},
      {"unsigned, in a catalogue", {TRUST_E_NOSIGNATURE}, {}, true, catalogSigned, SignatureStatus::Signed,
       L"Catalog Maker", true, {true}, 1},
      {"unsigned, catalogue untrusted", {TRUST_E_NOSIGNATURE}, {}, true, catalogUntrusted,
       SignatureStatus::Untrusted, L"Odd Maker", true, {true}, 1},
      {"unsigned, no catalogue", {TRUST_E_NOSIGNATURE}, {}, false, {}, SignatureStatus::Unsigned, L"", false, {true},
       1},
      {"altered", {TRUST_E_BAD_DIGEST}, {}, false, {}, SignatureStatus::HashMismatch, L"", false, {true}, 0},
      {"check failed", {TRUST_E_FAIL}, {}, true, catalogSigned, SignatureStatus::Error, L"", false, {true}, 0},
  };
  // The scripted steps do not look at the handle, but checkSignature turns down a null or invalid
  // one before it asks them anything.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));  // any valid handle will do here
  for (const Case& c : cases) {
    Script script;
    script.embeddedResults = c.results;
    script.signers = c.signers;
    script.catalogFound = c.catalogFound;
    script.catalog = c.catalog;
    SignatureInfo info = checkSignature(script.calls(), L"C:\\x.exe", event.get());
    EXPECT_EQ(info.status, c.status) << c.name;
    EXPECT_EQ(info.signer, c.signer) << c.name;
    EXPECT_EQ(info.catalogSigned, c.catalogSigned) << c.name;
    // Comparing the whole list checks the number of passes and their order at once.
    EXPECT_EQ(script.cacheOnlyFlags, c.passes) << c.name;
    EXPECT_EQ(script.catalogCalls, c.catalogCalls) << c.name;
  }
}

TEST(CheckSignatureTest, InvalidHandleIsAnErrorWithoutAnyCall) {
  // Windows uses both values for a failed open: CreateFileW returns INVALID_HANDLE_VALUE, while
  // many other functions return null.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    Script script;
    // The script would report success, so an Error status can only come from the handle check.
    script.embeddedResults = {ERROR_SUCCESS};
    SignatureInfo info = checkSignature(script.calls(), L"C:\\x.exe", bad);
    EXPECT_EQ(info.status, SignatureStatus::Error);
    EXPECT_TRUE(info.signer.empty());
    EXPECT_TRUE(script.cacheOnlyFlags.empty());
    EXPECT_EQ(readSignatureFromHandle(L"C:\\x.exe", bad).status, SignatureStatus::Error);
  }
}

class ReadSignatureTest : public ::testing::Test {
 protected:
  test::ScopedDataDir dataDir_;
  test::TempFolder folder_;
};

TEST_F(ReadSignatureTest, MissingFileIsAnError) {
  SignatureInfo info = readSignature(folder_.child(L"missing.exe"));
  EXPECT_EQ(info.status, SignatureStatus::Error);
  EXPECT_TRUE(info.signer.empty());
  EXPECT_FALSE(info.catalogSigned);
}

TEST_F(ReadSignatureTest, PlainFileIsUnsigned) {
  std::wstring path = folder_.child(L"plain.exe");
  // Starts like a program but has no valid headers after that. The real check has to call this
  // Unsigned and not Error, and must find no catalogue entry for its contents.
  ASSERT_TRUE(test::writeFileBytes(path, "MZ not really a program"));
  SignatureInfo info = readSignature(path);
  EXPECT_EQ(info.status, SignatureStatus::Unsigned);
  EXPECT_TRUE(info.signer.empty());
  EXPECT_FALSE(info.catalogSigned);
}

TEST_F(ReadSignatureTest, ReaderSeamGivesASignedFileAndRestores) {
  std::wstring path = folder_.child(L"tool.exe");
  ASSERT_TRUE(test::writeFileBytes(path, "MZ not really a program"));
  std::wstring seenPath;
  // The reader holds a reference to the local seenPath, so the previous reader has to be back in
  // place before this test ends.
  SignatureReader previous = setSignatureReader([&seenPath](const std::wstring& p, HANDLE file) {
    seenPath = p;
    return SignatureInfo{SignatureStatus::Signed, L"Test Maker", false};
  });
  SignatureInfo info = readSignature(path);
  EXPECT_EQ(info.status, SignatureStatus::Signed);
  EXPECT_EQ(info.signer, L"Test Maker");
  EXPECT_EQ(seenPath, path);
  // The replaced reader calls every file signed, so Error here shows that the open failed first
  // and the reader was not asked.
  EXPECT_EQ(readSignature(folder_.child(L"missing.exe")).status, SignatureStatus::Error)
      << "a file that does not open never reaches the reader";

  setSignatureReader(previous);
  // The same file is Unsigned again, which shows that the earlier Signed came from the hook and
  // that its answer was not kept.
  EXPECT_EQ(readSignature(path).status, SignatureStatus::Unsigned);
}

}  // namespace
}  // namespace corvantis
