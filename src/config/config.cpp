#include "config/config.h"

#include "config/atomic_file.h"
#include "config/secret_text.h"
#include "core/handle.h"
#include "core/log.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis {

namespace {

constexpr int kReadAttempts = 6;
constexpr DWORD kReadRetryPauseMs = 40;
constexpr int kWriteRetries = 5;

bool isMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::wstring mapKey(const std::wstring& section, const std::wstring& key) { return section + L"\n" + key; }

bool holdsGeneralHeader(const IniDocument& document) {
  for (const IniEntry& entry : document.entries) {
    if (entry.type == kIniHeader && equalsNoCase(entry.section, L"General")) return true;
  }
  return false;
}

// Keys of earlier versions that nothing reads any more.
constexpr const wchar_t* kRetiredKeys[][2] = {
    {L"View", L"AutorunsFilter"},
    {L"Autoruns", L"PublishersOn"},
    {L"Autoruns", L"Publishers"},
    {L"Autoruns", L"HoldLevel"},
};

// The secrets of settings.ini, kept there only in protected form.
constexpr const wchar_t* kSecretKeys[][2] = {{L"Reputation", L"VirusTotalKey"}, {L"Telegram", L"BotToken"}};

// Whether a line of the key holds a value of its own (any but the mark); with `protectedToo`
// false, only one in the clear. Every line counts: a later duplicate is never read but still holds
// its text.
bool holdsSecretValue(const IniDocument& document, const wchar_t* section, const wchar_t* key, bool protectedToo) {
  for (const IniEntry& entry : document.entries) {
    if (entry.type == kIniKeyLine && equalsNoCase(entry.section, section) && equalsNoCase(entry.key, key) &&
        !entry.value.empty() && entry.value != kSecretHeldMark && (protectedToo || !isProtectedSecret(entry.value))) {
      return true;
    }
  }
  return false;
}

bool secretInClear(const IniDocument& document, const wchar_t* section, const wchar_t* key) {
  return holdsSecretValue(document, section, key, false);
}

// The baseline of a secret that settings.ini holds itself although the service keeps it: it differs
// from every rendered value (no INI value holds a line break), so the next save writes the mark.
constexpr wchar_t kOwnSecretInFile[] = L"\n(a secret of its own)";

constexpr std::uint64_t kSecretsFileLimit = 65536;
constexpr int kSecretsReplaceRetries = 4;

// The service's secrets file: [section] key=protected value, read without following a link and,
// where data files are protected, only when SYSTEM or Administrators own it.
IniDocument readSecretsFile(const std::wstring& path) {
  std::string bytes;
  if (readOwnedFile(path, bytes, dataFilesNeedProtection(path), kSecretsFileLimit) != OwnedRead::accepted) bytes.clear();
  if (Config::completenessOfIni(bytes, kSecretsFileEnds) == FileCompleteness::cutShort) {
    setIncompleteFileAside(path, L"the VirusTotal key and the bot token count as not set until they are entered again.");
    bytes.clear();
  }
  return Config::parseIni(bytes);
}

// Written whole through a fresh file that only SYSTEM and Administrators may open, then moved over
// the old one.
DWORD writeSecretsFile(const std::wstring& path, const std::string& bytes) {
  return writeFileReplacing(path, bytes, kSecretsReplaceRetries, true);
}

std::wstring* secretField(Settings& settings, const wchar_t* key) {
  return std::wstring(key) == L"VirusTotalKey" ? &settings.virusTotalKey : &settings.botToken;
}

}  // namespace

bool textGivesSecret(const IniDocument& document, const std::wstring& section, const std::wstring& key) {
  const IniEntry* entry = document.find(section, key);
  return entry != nullptr && entry->value != kSecretHeldMark;
}

void protectSecretsInDocument(IniDocument& document) {
  for (const auto& [section, key] : kSecretKeys) {
    if (!secretInClear(document, section, key)) continue;
    // The first line is the one that is read; setting it also removes the later duplicates.
    std::wstring value = document.find(section, key)->value;
    // The mark is no secret: it stays as it is.
    std::wstring stored = value;
    if (!isProtectedSecret(value) && value != kSecretHeldMark && !storedSecretOf(value, stored)) continue;
    document.set(section, key, stored);
  }
}

Config::Config(std::wstring settingsPath)
    : path(std::move(settingsPath)), published(std::make_shared<const Settings>()) {}

std::shared_ptr<const Settings> Config::current() const {
  std::lock_guard<std::mutex> lock(mutex);
  return published;
}

void Config::publish() {
  auto fresh = std::make_shared<const Settings>(settings);
  {
    std::lock_guard<std::mutex> lock(mutex);
    fresh.swap(published);
  }
  // `fresh` now holds the previous snapshot and releases it here, outside the lock.
}

void Config::resetToDefaults() {
  settings = Settings();
  publish();
}

DWORD Config::readFile(const std::wstring& filePath, std::string& content, bool retry) {
  DWORD result = 0;
  for (int attempt = 1;; ++attempt) {
    result = readWholeFile(filePath, content);
    if (result == 0 || isMissing(result) || !retry || attempt >= kReadAttempts) break;
    Sleep(kReadRetryPauseMs);
  }
  return result;
}

void Config::reportOnce(const std::wstring& text) {
  if (reported.insert(text).second) logError(text);
}

std::map<std::wstring, std::wstring> Config::toMap(const std::vector<IniItem>& items) {
  std::map<std::wstring, std::wstring> map;
  for (const IniItem& item : items) map[mapKey(item.section, item.key)] = item.value;
  return map;
}

bool Config::load(bool retry) {
  std::string bytes;
  DWORD result = readFile(path, bytes, retry);
  std::wstring unreadable = result != 0 && !isMissing(result) ? windowsErrorText(result) : std::wstring();
  if (result == 0 && completenessOfIni(bytes, kSettingsFileEnds) == FileCompleteness::cutShort) {
    if (writer) {
      // The service's file: the service sets it aside.
      unreadable = std::wstring(L"it is incomplete (") + kIncompleteFileReason + L").";
    } else {
      setIncompleteFileAside(path, L"the defaults are in use, as without the file.");
      bytes.clear();
      result = ERROR_FILE_NOT_FOUND;
    }
  }
  if (!unreadable.empty()) {
    readFailed = true;
    lastError = L"Cannot read " + path + L": " + unreadable;
    reportOnce(lastError + L" The settings in use stay as they are.");
    if (!hasBaseline) {
      baseline = toMap(render(settings));
      hasBaseline = true;
    }
    return false;
  }

  IniDocument document = parseIni(bytes);
  if (result == 0 && !trim(decodeText(bytes)).empty() && !holdsGeneralHeader(document)) {
    damaged = true;
    reportOnce(L"Nothing could be read from " + path +
               L" (it is damaged, or not in a text encoding it says): the defaults are in use.");
  } else {
    damaged = false;
  }

  secretsInClear = false;
  for (const auto& [section, key] : kSecretKeys) secretsInClear = secretsInClear || secretInClear(document, section, key);

  Settings loaded = settings;
  Reader reader{document, [this](const std::wstring& text) { reportOnce(text); }, isTextEscaped(document)};
  parse(reader, loaded);
  if (!secretsPath.empty()) {
    // settings.ini says whether each is set: the mark means the service's file has it; a value of
    // its own (an older file, a restored backup) is used and moved there by the next save; none
    // (a fresh start) means none.
    const IniDocument held = readSecretsFile(secretsPath);
    Reader heldReader{held, [this](const std::wstring& text) { reportOnce(text); }, false};
    for (const auto& [section, key] : kSecretKeys) {
      const IniEntry* entry = document.find(section, key);
      if (entry != nullptr && entry->value == kSecretHeldMark) {
        *secretField(loaded, key) = heldReader.readSecret(section, key);
      }
      secretsInClear = secretsInClear || holdsSecretValue(document, section, key, true);
    }
  }

  std::vector<IniItem> loadedItems = render(loaded);
  markHeldSecrets(loadedItems);
  auto fresh = toMap(loadedItems);
  if (!secretsPath.empty()) {
    // The baseline says what settings.ini holds. A secret in use that it holds itself (its value,
    // or a later duplicate line) is written over by the mark at the next save, once the service's
    // file has it; one that could not be read stays as it is.
    for (const auto& [section, key] : kSecretKeys) {
      if (!secretField(loaded, key)->empty() && holdsSecretValue(document, section, key, true)) {
        fresh[mapKey(section, key)] = kOwnSecretInFile;
      }
    }
  }
  if (hasBaseline && fresh != baseline) changed = true;
  baseline = std::move(fresh);
  hasBaseline = true;
  readFailed = false;
  lastError.clear();

  // The baseline was taken before adjust, so a value adjust changes is written by the next save.
  if (adjust) adjust(loaded);
  settings = std::move(loaded);
  publish();
  return true;
}

bool Config::save() {
  publish();
  std::vector<IniItem> items = render(settings);
  if (!secretsPath.empty() && !saveSecrets()) return false;
  markHeldSecrets(items);

  std::string original;
  DWORD result = readFile(path, original, true);
  if (result != 0 && !isMissing(result)) {
    // A file that cannot be read is never written over: its unknown lines would be lost.
    lastError = L"Cannot read " + path + L" (" + windowsErrorText(result) + L"), so nothing was written over it.";
    reportOnce(L"Settings not saved. " + lastError);
    return false;
  }
  if (result == 0 && completenessOfIni(original, kSettingsFileEnds) == FileCompleteness::cutShort) {
    // What a cut left is never merged into: the settings are written whole in its place.
    if (!writer) setIncompleteFileAside(path, L"the settings in use are written in its place.");
    original.clear();
    result = ERROR_FILE_NOT_FOUND;
  }
  IniDocument document = parseIni(original);

  // A file from before the escaped marker: its own escaped values, re-rendered in escaped form.
  std::map<std::wstring, IniItem> fileItems;
  if (!isTextEscaped(document)) {
    Settings own;
    Reader reader{document, [](const std::wstring&) {}, false};
    parse(reader, own);
    for (IniItem& item : render(own)) {
      if (item.escapedText) {
        std::wstring key = mapKey(item.section, item.key);
        fileItems[key] = std::move(item);
      }
    }
  }

  for (const IniItem& item : items) {
    std::wstring key = mapKey(item.section, item.key);
    auto known = baseline.find(key);
    bool itemChanged = !hasBaseline || known == baseline.end() || known->second != item.value;
    bool present = item.wholeSection || document.hasKey(item.section, item.key);
    auto fileItem = fileItems.find(key);
    if (itemChanged || !present) {
      document.put(item);
    } else if (item.escapedText && fileItem != fileItems.end()) {
      document.put(fileItem->second);
    }
    if (fileItem != fileItems.end()) fileItems.erase(fileItem);
  }
  for (const auto& [key, item] : fileItems) {
    if (item.wholeSection || document.hasKey(item.section, item.key)) document.put(item);
  }

  // Hand-written characters outside ASCII in escaped values go back as \u escapes, so such an
  // edit does not turn the whole file into UTF-16.
  for (const IniItem& item : items) {
    if ((!item.list && !item.escapedText) || item.wholeSection) continue;
    for (std::int32_t n = 1; n == 1 || item.list; ++n) {
      std::wstring name = continuationKey(item.key, n);
      const IniEntry* entry = document.find(item.section, name);
      if (entry == nullptr) break;
      bool wide = false;
      for (wchar_t c : entry->raw) wide = wide || c > 0x7E;
      if (!wide) continue;
      std::wstring text = item.list ? unescapeValue(entry->raw) : unescapeText(entry->value);
      document.set(item.section, name, escapeValue(text));
    }
  }

  // A secret still in the clear (an older file, or a hand edit) is stored protected from now on.
  protectSecretsInDocument(document);

  for (const auto& [section, key] : kRetiredKeys) document.removeKey(section, key);
  document.set(L"General", L"TextEscaped", L"1");

  std::string bytes = document.toFramedBytes(kSettingsFileEnds);
  if (result != 0 || bytes != original) {
    DWORD error = writer ? writer(bytes) : writeFileReplacing(path, bytes, kWriteRetries);
    if (error != 0) {
      lastError = L"Cannot write " + path + L": " + windowsErrorText(error);
      logError(L"Settings not saved. " + lastError);
      return false;
    }
  }
  baseline = toMap(items);
  hasBaseline = true;
  lastError.clear();
  return true;
}

IniDocument Config::renderDocument(const Settings& settings, const IniDocument* onlyKeysOf) {
  IniDocument document;
  document.set(L"General", L"TextEscaped", L"1");
  for (const IniItem& item : render(settings)) {
    if (onlyKeysOf != nullptr) {
      const bool present = item.wholeSection ? !onlyKeysOf->keysOf(item.section).empty()
                                             : onlyKeysOf->hasKey(item.section, item.key);
      if (!present) continue;
    }
    document.put(item);
  }
  return document;
}

void Config::markHeldSecrets(std::vector<IniItem>& items) const {
  if (secretsPath.empty()) return;
  // settings.ini, which every user may read, says only whether each secret is set.
  for (IniItem& item : items) {
    if (item.secret) item.value = item.value.empty() ? std::wstring() : std::wstring(kSecretHeldMark);
  }
}

bool Config::saveSecrets() {
  // Rewritten only when a secret changed: each protection gives new bytes.
  const IniDocument present = readSecretsFile(secretsPath);
  Reader presentReader{present, [](const std::wstring&) {}, false};
  bool same = true;
  for (const auto& [section, key] : kSecretKeys) {
    same = same && presentReader.readSecret(section, key) == *secretField(settings, key);
  }
  if (same && GetFileAttributesW(secretsPath.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  IniDocument held;
  for (const auto& [section, key] : kSecretKeys) {
    const std::wstring& plain = *secretField(settings, key);
    if (plain.empty()) continue;
    std::wstring stored;
    std::wstring reason;
    if (!protectSecret(plain, stored, reason, false)) {
      lastError = L"A key or token could not be protected: " + reason;
      logError(L"Settings not saved. " + lastError);
      return false;
    }
    held.set(section, key, stored);
  }
  const DWORD error = writeSecretsFile(secretsPath, held.toFramedBytes(kSecretsFileEnds));
  if (error != 0) {
    lastError = L"Cannot write " + secretsPath + L": " + windowsErrorText(error);
    logError(L"Settings not saved. " + lastError);
    return false;
  }
  return true;
}

std::string Config::backupSection(const std::string& backupText, const Settings& present) {
  IniDocument document = parseIni(backupText);
  if (document.keysOf(L"General").empty() && !document.hasKey(L"Backup", L"Folder")) {
    document.set(L"General", L"TextEscaped", L"1");
  }
  document.set(L"Updates", L"Check", present.updateCheck == 1 ? L"on" : present.updateCheck == 2 ? L"off" : L"ask");
  if (!present.backupFolder.empty() || document.hasKey(L"Backup", L"Folder")) {
    document.set(L"Backup", L"Folder",
                 isTextEscaped(document) ? escapeValue(present.backupFolder) : present.backupFolder);
  }
  // A backup from before secrets were protected must not put them back in the clear. The text
  // keeps its own ends: a whole one stays whole, one cut short is refused when it is loaded.
  protectSecretsInDocument(document);
  return document.toBytes();
}

}  // namespace corvantis
