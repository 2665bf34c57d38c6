// Config owns settings.ini and the working Settings. It loads the file into the working record,
// saves by merging only what changed into the file as it is on disk at that moment, and publishes
// immutable snapshots that any thread reads through current().
//
// Threads: load, save, resetToDefaults, publish and every access to `settings`, the flags and
// lastError happen on the owner's thread. `mutex` guards only the exchange and the copy of the
// published snapshot; it is never held while the file is read or written.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/settings_ini.h"

namespace corvantis {

// The first and last lines of settings.ini and of the service's secrets file as the program
// writes them (comments to every INI reader).
inline constexpr FileEnds kSettingsFileEnds{
    "; Corvantis settings. Keep the last line \"; end\": a file without it counts as cut short.\r\n", "; end",
    "\r\n"};
inline constexpr FileEnds kSecretsFileEnds{"; Corvantis secrets\r\n", "; end", "\r\n"};

class Config {
 public:
  explicit Config(std::wstring path);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads settings.ini into the working record and publishes it; false when the file exists but
  // could not be read (the record and the snapshot stay as they were, readFailed is set). A file
  // cut short is set aside and the defaults are used, as without it; a Config with a `writer`
  // leaves the file to its owner and counts it as unreadable.
  bool load(bool retry);
  // Publishes the working record and merges it into settings.ini; false when the file was not
  // written (lastError says why).
  bool save();
  // Makes the working record the new snapshot.
  void publish();
  // The snapshot, from any thread: one short lock and a reference count.
  std::shared_ptr<const Settings> current() const;
  // Replaces the working record with the defaults and publishes it; writes nothing.
  void resetToDefaults();

  // Called by load on the settings just read, before they take effect; may be empty.
  std::function<void(Settings&)> adjust;
  // Where save puts the file's new contents; empty: the file itself. A window connected to the
  // service does not write the service's file: it keeps the text and sends it to the service.
  // Returns a Windows error code, 0 for success.
  std::function<DWORD(const std::string& bytes)> writer;
  const std::wstring path;
  // Set in the service: the secrets live in this file, readable by SYSTEM and Administrators only
  // and protected in the service's own DPAPI scope; settings.ini (which every user may read) then
  // says only whether each is set (kSecretHeldMark). Empty: the secrets stay in settings.ini,
  // protected in the machine's scope.
  std::wstring secretsPath;
  Settings settings;        // the working record (owner's thread only)
  bool readFailed = false;  // the last load could not read the file
  bool changed = false;     // a load found settings that differ from the baseline; owner clears it
  bool damaged = false;     // the last load found text without a [General] header
  std::wstring lastError;   // reason of the last failed load or save; empty after a success
  // The last load found the VirusTotal key or the bot token stored in the clear (a file of an
  // older version, or a hand edit), or, with secretsPath, in settings.ini at all. The next save
  // stores it where it belongs; an owner saves at once.
  bool secretsInClear = false;

  // --- settings.ini text (one document per use; nothing shared) ---
  // Bytes to text: FF FE UTF-16LE, EF BB BF UTF-8; without a mark strict UTF-8, else the ANSI code
  // page. NUL and U+FEFF are removed.
  static std::wstring decodeText(const std::string& bytes);
  static IniDocument parseIni(const std::string& bytes);
  // Whether INI bytes in any encoding decodeText reads are whole, unmarked or cut short.
  static FileCompleteness completenessOfIni(const std::string& bytes, const FileEnds& ends);
  // [General] TextEscaped is exactly "1".
  static bool isTextEscaped(const IniDocument& document);
  // "\" doubled, characters outside printable ASCII as \uXXXX.
  static std::wstring escapeValue(const std::wstring& text);
  static std::wstring unescapeValue(const std::wstring& text);
  // As unescapeValue, but "\\server..." written without escaping stays as it is.
  static std::wstring unescapeText(const std::wstring& text);

  // --- keys ---
  // The reading context of parse: the document, where messages go, and the escaped marker.
  struct Reader {
    const IniDocument& document;
    std::function<void(const std::wstring&)> report;
    bool escaped = false;

    bool parseBool(const std::wstring& section, const std::wstring& key, bool fallback) const;
    std::int32_t parseNumber(const std::wstring& section, const std::wstring& key, std::int32_t fallback) const;
    std::wstring readText(const std::wstring& section, const std::wstring& key, const std::wstring& fallback) const;
    std::wstring readEscapedText(const std::wstring& section, const std::wstring& key,
                                 const std::wstring& fallback) const;
    std::vector<std::wstring> readList(const std::wstring& section, const std::wstring& key, bool unescape) const;
    // A secret (text kind): a protected value is unprotected; one that cannot be gives empty text.
    std::wstring readSecret(const std::wstring& section, const std::wstring& key) const;
  };
  // Fills every field from the document; defaults come from a fresh Settings.
  static void parse(const Reader& reader, Settings& settings);
  // The items of every key in the file's key order.
  static std::vector<IniItem> render(const Settings& settings);
  // The settings as a document in the form save writes (escaped); with `onlyKeysOf`, only the keys
  // that document has (a list with all its continuation keys, a whole section when it has any key).
  static IniDocument renderDocument(const Settings& settings, const IniDocument* onlyKeysOf);

  // --- load and save steps ---
  // Reads the whole file; with retry up to six attempts 40 ms apart unless the file or path is
  // missing. Returns a Windows error code.
  static DWORD readFile(const std::wstring& path, std::string& content, bool retry);
  // Logs the text as a warning unless this Config has logged it before.
  void reportOnce(const std::wstring& text);
  // Section + "\n" + key to written value; a later item replaces an earlier one.
  static std::map<std::wstring, std::wstring> toMap(const std::vector<IniItem>& items);

  // The settings.ini text a restore writes: the backup's text (any bytes, empty for none) with
  // [Updates] Check and [Backup] Folder of the present settings, and secrets in protected form.
  static std::string backupSection(const std::string& backupText, const Settings& present);

 private:
  // Writes the secrets file when a secret differs from what it holds (secretsPath set).
  bool saveSecrets();
  // With secretsPath: the secret items say only whether each is set.
  void markHeldSecrets(std::vector<IniItem>& items) const;

  mutable std::mutex mutex;
  std::shared_ptr<const Settings> published;
  std::map<std::wstring, std::wstring> baseline;
  bool hasBaseline = false;
  std::set<std::wstring> reported;
};

// Whether the settings text names the secret with a value of its own (not absent, not the mark that
// one is set): a window's new secret, which replaces the stored one.
bool textGivesSecret(const IniDocument& document, const std::wstring& section, const std::wstring& key);

// Stores every secret of a settings.ini document that is still in the clear in protected form
// (for instance in a backup's copy of the file). A secret that cannot be protected stays as it is.
void protectSecretsInDocument(IniDocument& document);

}  // namespace corvantis
