/*
 * Holds the rules that work on a Settings record without touching the file: which programs the
 * size limit lets through, which parents give signed children no pass, and how bit sets, extension
 * lists and step values are brought into their stored form. The size rules share sizeLimitBytes,
 * where 0 means that no limit applies. The text functions come in pairs, so that what one writes
 * the other reads back to the same bits.
 */
#include "config/settings.h"

#include <algorithm>
#include <iterator>

#include "config/program_groups.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvantis {

namespace {

// Names of the set bits, in table order, joined by ",".
template <std::size_t N>
std::wstring bitNamesText(std::int32_t bits, const wchar_t* const (&names)[N]) {
  std::wstring text;
  for (std::size_t i = 0; i < N; ++i) {
    // Bits past the table are ignored. With the alert tab names, 5 is bits 0 and 2 and gives
    // "login,services".
    if ((bits & (1 << i)) == 0) continue;
    if (!text.empty()) text += L',';
    text += names[i];
  }
  return text;
}

// The reverse of bitNamesText: "login, Services" gives 1 + 4 = 5. Unknown names are skipped,
// repeated ones change nothing, and a text without a known name gives 0.
template <std::size_t N>
std::int32_t parseBitNames(const std::wstring& text, const wchar_t* const (&names)[N]) {
  std::int32_t bits = 0;
  for (const std::wstring& piece : split(text, L',')) {
    std::wstring name = trim(piece);
    for (std::size_t i = 0; i < N; ++i) {
      if (equalsNoCase(name, names[i])) bits |= 1 << i;
    }
  }
  return bits;
}

// Limit in bytes, or 0 when the size limit is off.
std::uint64_t sizeLimitBytes(const Settings& s) {
  if (!s.sizeLimit) return 0;
  // The clamp keeps a negative value from becoming huge in the unsigned cast. The product needs 64
  // bits: 999999 MB is 1048574951424 bytes.
  std::uint64_t value = static_cast<std::uint64_t>(std::clamp(s.sizeLimitValue, 1, 999999));
  return value * (s.sizeLimitMb ? 1048576ull : 1024ull);
}

}  // namespace

Settings::Settings()
    : signedSkip(defaultSignedSkip()),
      extensions({L".exe", L".dll", L".bat", L".cmd", L".vbs", L".ps1", L".js", L".scr", L".sys", L".msi",
                  L".reg"}) {}

std::int32_t Settings::intervalChoiceIndex(std::int32_t seconds) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kIntervalChoices)); ++i) {
    // 45 seconds gives index 2 (60 seconds); anything above 3600 falls through to the last index,
    // 5.
    if (kIntervalChoices[i] >= seconds) return i;
  }
  return static_cast<std::int32_t>(std::size(kIntervalChoices)) - 1;
}

std::wstring Settings::sizeLimitText() const {
  return std::to_wstring(sizeLimitValue) + (sizeLimitMb ? L" MB" : L" KB");
}

bool Settings::exceedsHoldSize(std::uint64_t size) const {
  std::uint64_t limit = sizeLimitBytes(*this);
  // A size equal to the limit counts as exceeding it: 5 MB is reached at 5242880 bytes.
  if (limit == 0 || size < limit) return false;
  // Each test looks for a reason that is switched on but not covered by the limit; one such reason
  // can still hold the program, so the answer is false. While `any` is on, location and dropped
  // are not asked separately.
  if (any && (sizeLimitRules & kSizeRuleAny) == 0) return false;
  if (location && !any && (sizeLimitRules & kSizeRuleLocation) == 0) return false;
  if (dropped && !any && (sizeLimitRules & kSizeRuleDropped) == 0) return false;
  // Without a key the two VirusTotal reasons cannot hold anything.
  if (virusTotalKey.empty()) return true;
  if (unknown && (sizeLimitRules & kSizeRuleUnknown) == 0) return false;
  // With the defaults and a key set, detections is 6 and the rules are 15, which lacks bit 16, so
  // a large program is still not exempt here.
  if (detections > 0 && (sizeLimitRules & kSizeRuleDetections) == 0) return false;
  return true;
}

bool Settings::sizeLimitCovers(std::int32_t reasonBit, std::uint64_t size) const {
  std::uint64_t limit = sizeLimitBytes(*this);
  return limit != 0 && (reasonBit & sizeLimitRules) != 0 && size >= limit;
}

bool Settings::isSignedSkip(const std::wstring& path) const {
  std::wstring name = fileNameOf(path);
  if (equalsNoCase(name, L"explorer.exe")) return true;
  std::wstring key;  // computed once, only when a full-path entry needs it
  for (const std::wstring& entry : signedSkip) {
    // An entry with a backslash must match the whole normalised path; a bare name matches a
    // program of that name in any folder.
    if (entry.find(L'\\') != std::wstring::npos) {
      if (key.empty()) key = toLower(pathKey(path));
      if (toLower(pathKey(entry)) == key) return true;
    } else if (equalsNoCase(entry, name)) {
      return true;
    }
  }
  return false;
}

bool Settings::sameExtensions(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b) {
  // Takes its list by value, so sorting leaves the callers' order alone. Sorting must come first
  // because std::unique removes only neighbouring repeats.
  auto normalised = [](std::vector<std::wstring> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  };
  return normalised(a) == normalised(b);
}

std::int32_t detectionStep(std::int32_t count) {
  for (std::int32_t step : kDetectionSteps) {
    // A count of 7 gives step 10.
    if (step >= count) return step;
  }
  return kDetectionSteps[std::size(kDetectionSteps) - 1];
}

std::wstring themeName(std::int32_t theme) {
  if (theme == 1 || theme == 2) return kThemeNames[theme];
  return kThemeNames[0];
}

std::wstring alertTabsText(std::int32_t bits) { return bitNamesText(bits, kAlertTabNames); }
std::int32_t parseAlertTabs(const std::wstring& text) { return parseBitNames(text, kAlertTabNames); }
std::wstring sizeLimitRulesText(std::int32_t bits) { return bitNamesText(bits, kSizeLimitRuleNames); }
std::int32_t parseSizeLimitRules(const std::wstring& text) { return parseBitNames(text, kSizeLimitRuleNames); }

std::int32_t findExtensionSet(const std::vector<ExtensionSet>& sets, const std::wstring& name) {
  std::wstring wanted = trim(name);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (equalsNoCase(sets[i].name, wanted)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::vector<std::wstring> splitExtensions(const std::wstring& text) {
  std::vector<std::wstring> result;
  auto finish = [&result](const std::wstring& piece) {
    std::wstring extension = toLower(trim(piece));
    std::size_t start = extension.find_first_not_of(L"*.");
    // A piece made up of stars and dots alone, such as "*.*", names no extension and is dropped.
    // Only leading ones are cut, so "*.tar.gz" becomes ".tar.gz".
    if (start == std::wstring::npos) return;
    extension = L"." + extension.substr(start);
    if (std::find(result.begin(), result.end(), extension) == result.end()) result.push_back(extension);
  };
  std::wstring piece;
  for (wchar_t c : text) {
    if (c == L' ' || c == L',' || c == L';' || c == L'|' || c == L'\r' || c == L'\n' || c == L'\t') {
      finish(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last piece has no separator behind it, so the loop has not handed it over yet.
  finish(piece);
  return result;
}

}  // namespace corvantis
