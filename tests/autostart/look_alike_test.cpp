// Names that imitate Windows, and the signer and folder tests of autorun rows.
#include "autostart/look_alike.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvantis::autostart {
namespace {

// Checks the judgements made about an autorun row: whether its name or program imitates a Windows
// one, whether a path lies in a Windows folder, and whose signature counts as what. The first test
// takes the small text steps, the base name and the near-miss comparison. The second judges whole
// rows, and the third takes folders, signers and signature states separately. The Windows folder
// and the signer verdict are passed in as arguments, so expected results are plain table entries.
TEST(LookAlikeTest, BaseNamesAndNearMisses) {
  const std::pair<std::wstring, std::wstring> names[] = {
      {L"  C:\\Windows\\SvcHost.EXE ", L"svchost"}, {L"a.b.exe", L"a.b.exe"}, {L"notes.html", L"notes.html"},
      {L"/usr/x.js", L"x"}, {L".exe", L".exe"}, {L"", L""}};
  // The base name is trimmed, lower-cased and freed of its folder and a program ending such as
  // .exe or .js. The ending stays when another dot is left in the name (a.b.exe), when nothing
  // would remain (.exe), or when it is another type (.html).
  for (const auto& [text, base] : names) EXPECT_EQ(programBaseName(text), base) << toUtf8(text);

  struct Near {
    const wchar_t* candidate;
    const wchar_t* name;
    bool nearMiss;
  };
  const Near cases[] = {{L"lsas", L"lsass", true},     {L"lsasss", L"lsass", true}, {L"lsaas", L"lsass", true},
                        {L"lasss", L"lsass", true},    {L"lsass", L"lsass", true},  {L"svch0st", L"svchost", true},
                        {L"lsxxs", L"lsass", false},   {L"ls", L"lsass", false},    {L"slsas", L"lsass", false}};
  // One change is allowed: a letter missing, added or replaced, or two neighbours swapped, as in
  // "lasss". "lsxxs" needs two and fails. An exact match is true as well, so this result alone
  // does not separate an imitation from the real name.
  for (const Near& c : cases) EXPECT_EQ(isNearMiss(c.candidate, c.name), c.nearMiss) << toUtf8(c.candidate);
}

TEST(LookAlikeTest, WindowsProgramImitations) {
  const std::wstring windows = L"C:\\Windows\\";
  struct Case {
    const wchar_t* name;
    const wchar_t* key;
    const wchar_t* program;
    // A Microsoft file clears a Windows-sounding row name, but not a wrong folder: svchost.exe
    // directly in C:\Windows is reported although this is true.
    bool microsoft;
    bool looksLike;
  };
  const Case cases[] = {
      {L"Helper", L"Helper", L"C:\\Users\\a\\AppData\\Roaming\\svch0st.exe", false, true},
      {L"Helper", L"Helper", L"C:\\Users\\a\\AppData\\Roaming\\svc.exe", false, false},
      {L"dwn", L"dwn", L"C:\\x\\dwn.exe", false, false},
      {L"Shell", L"Shell", L"C:\\Windows\\explorer.exe", true, false},
      {L"Shell", L"Shell", L"C:\\Users\\a\\explorer.exe", true, true},
      {L"Host", L"Host", L"C:\\Windows\\svchost.exe", true, true},
      {L"Host", L"Host", L"C:\\Windows\\System32\\svchost.exe", true, false},
      {L"Windows Update Assistant", L"wua", L"C:\\x\\helper.exe", false, true},
      {L"Windows Update Assistant", L"wua", L"C:\\x\\helper.exe", true, false},
      {L"Windows Update Assistant", L"wua", L"", false, false},
      {L"explorer", L"", L"", false, true},
  };
  for (const Case& c : cases) {
    // With an empty program, "Windows Update Assistant" is not reported, as there is no file to
    // hold against the name. The exact program name "explorer" is reported even then.
    EXPECT_EQ(looksLikeWindowsProgram(c.name, c.key, c.program, c.microsoft, windows), c.looksLike)
        << toUtf8(c.name) << " " << toUtf8(c.program);
  }
}

TEST(LookAlikeTest, FoldersAndSigners) {
  struct Folder {
    const wchar_t* path;
    // Decides about files directly in the Windows folder: C:\Windows\x.exe is inside just when
    // this is true. Temp below it stays outside even so.
    bool allowSelf;
    bool inside;
  };
  const Folder folders[] = {{L"C:\\Windows\\System32\\drivers\\x.sys", false, true},
                            {L"\\\\?\\c:\\windows\\winsxs\\a\\b.dll", false, true},
                            {L"C:\\Windows\\x.exe", false, false},
                            {L"C:\\Windows\\x.exe", true, true},
                            {L"C:\\Windows\\Temp\\x.exe", true, false},
                            {L"C:\\WindowsOld\\system32\\x.exe", true, false}};
  for (const Folder& f : folders) EXPECT_EQ(inWindowsFolder(f.path, L"C:\\Windows\\", f.allowSelf), f.inside) << toUtf8(f.path);
  // An unknown Windows folder must contain nothing. Taken as a prefix, the empty text would fit
  // each path.
  EXPECT_FALSE(inWindowsFolder(L"C:\\Windows\\System32\\x.exe", L"", true));

  struct Signer {
    const wchar_t* signer;
    bool microsoft;
    bool thirdParty;
  };
  const Signer signers[] = {{L"Microsoft Windows", true, false},
                            {L" microsoft ", true, false},
                            {L"Microsoft Windows Hardware Compatibility Publisher", false, true},
                            {L"Microsoft Windows Third Party Component CA", false, true},
                            {L"MicrosoftX", false, false},
                            {L"Contoso", false, false}};
  for (const Signer& s : signers) {
    // The third-party signers also begin with "Microsoft" but vouch for files of other makers, so
    // they must fail here and pass the next check. "MicrosoftX" fails both, since the name has to
    // end at a word boundary.
    EXPECT_EQ(isMicrosoftFile(s.signer), s.microsoft) << toUtf8(s.signer);
    EXPECT_EQ(isMicrosoftThirdPartySigner(s.signer), s.thirdParty) << toUtf8(s.signer);
  }
  EXPECT_TRUE(signatureHolds(SignatureStatus::Signed, false, SignatureStatus::Unsigned));
  EXPECT_TRUE(signatureHolds(SignatureStatus::Signed, true, SignatureStatus::Signed));
  // The flag decides whether the third argument counts: when true, both states must be Signed;
  // when false, the first alone decides.
  EXPECT_FALSE(signatureHolds(SignatureStatus::Signed, true, SignatureStatus::Unsigned));
  EXPECT_FALSE(signatureHolds(SignatureStatus::Unsigned, false, SignatureStatus::Signed));
}

}  // namespace
}  // namespace corvantis::autostart
