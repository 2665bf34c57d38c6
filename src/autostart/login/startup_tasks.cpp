// Startup tasks of packaged (Store) apps: the user's switch for each task lives in the user's
// classes hive; the program it starts comes from the package's manifest.
#include <windows.h>
#include <knownfolders.h>

#include <cctype>
#include <cstring>

#include "autostart/cmdline/locations.h"
#include "autostart/login/login_readers.h"
#include "autostart/userenv/user_files.h"
#include "core/paths.h"
#include "core/pinned_folder.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

// The furthest a tag's start or end, or a TaskId, may lie from the point where a search begins, in
// bytes. It keeps unrelated, distant text from being paired.
constexpr std::size_t kTagWindow = 4096;
// 4 MiB for one manifest.
constexpr std::uint64_t kManifestLimit = 4194304;
// One byte below 64 MiB. readManifest refuses once the total is above this, so after sixteen
// manifests of 4 MiB, 67108864 bytes, the seventeenth is not read. The test comes before a read,
// so the last one may carry the total past the limit.
constexpr std::uint64_t kManifestsPerUser = 67108863;

std::wstring appModelKey(const std::wstring& sid) { return classesHiveName(sid) + L"\\" + kAppModelPath; }

// The full name of one of the family's packages.
std::wstring packageFullName(const std::wstring& model, const std::wstring& family) {
  std::wstring fullName;
  // The Schemas value is asked first because it names the package directly; the repository's
  // family list is the fallback.
  readRegString(HKEY_USERS, model + L"\\SystemAppData\\" + family + L"\\Schemas", 0, L"PackageFullName", fullName);
  if (!fullName.empty()) return fullName;
  RegKey key;
  if (RegOpenKeyExW(HKEY_USERS, (model + L"\\Repository\\Families\\" + family).c_str(), 0, KEY_ENUMERATE_SUB_KEYS,
                    key.put()) != ERROR_SUCCESS) {
    return std::wstring();
  }
  std::vector<std::wstring> names;
  regSubkeyNames(key.get(), names);
  for (const std::wstring& name : names) {
    // Takes the first name that is not a split package. "_split." has seven characters, so a
    // shorter name cannot contain it.
    if (name.size() < 7 || name.find(L"_split.") == std::wstring::npos) return name;
  }
  return std::wstring();
}

// The root folder is named by the user's own hive: it is read only when it is that user's own
// folder or a package folder of the machine's store, and in neither case a link.
bool openPackageFolder(const std::wstring& sid, const std::wstring& root, PinnedFolder& pinned) {
  // The path is judged after opening, so the checks below apply to the folder actually held by the
  // handle.
  if (pinned.open(root, 0) != FolderProblem::none || pinned.path.empty() || isUncPath(pinned.path)) return false;
  if (userenv::isInProfileOrOwned(sid, pinned)) return true;
  const std::wstring store = packageStoreFolder();
  // In the store the opened path must also equal the path the hive named. A name that leads to a
  // different package folder is thereby refused, even though that folder lies in the store.
  return !store.empty() && pathIsWithin(pinned.path, store) && pathsEqual(pinned.path, longPath(root));
}

std::string readManifest(const PinnedFolder& folder, ManifestCache& cache) {
  Handle file;
  // Tested before the file is opened. An empty string is the one sign of failure, whether the
  // limit, the open or the read caused it.
  if (cache.bytesRead > kManifestsPerUser) return std::string();
  // Sharing includes delete, so a package update is not held up by this read.
  if (!folder.openFile(L"AppxManifest.xml", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, file)) {
    return std::string();
  }
  std::string bytes;
  if (!readSmallFile(file.get(), bytes, kManifestLimit)) return std::string();
  cache.bytesRead += bytes.size();
  return bytes;
}

// The last occurrence of `needle` that starts before `end` and no earlier than `end - window`.
std::size_t findBackWithin(const std::string& text, const std::string& needle, std::size_t end, std::size_t window) {
  // Without the comparison the unsigned subtraction would wrap. With end 5000 and window 4096 a
  // match must start at 904 or later.
  const std::size_t from = end > window ? end - window : 0;
  // At 0 nothing can precede, and end - 1 would wrap and make rfind search the whole text.
  if (end == 0) return std::string::npos;
  const std::size_t found = text.rfind(needle, end - 1);
  return found == std::string::npos || found < from ? std::string::npos : found;
}

std::size_t findWithin(const std::string& text, const std::string& needle, std::size_t from, std::size_t window) {
  const std::size_t found = text.find(needle, from);
  // The limit is inclusive: from 100 with a window of 4096, a match at 4196 counts and one at 4197
  // does not.
  return found == std::string::npos || found - from > window ? std::string::npos : found;
}

// Writes one character as one to three bytes. U+20AC, for example, becomes E2 82 AC: the top four
// bits go to the first byte and six bits to each of the others.
void appendUtf8(std::string& out, unsigned long codePoint) {
  // Characters that would need four bytes are written as the replacement character U+FFFD.
  if (codePoint > 0xFFFF) codePoint = 0xFFFD;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The character of one entity name, or false when the name is none this reader knows.
bool decodeEntity(const std::string& name, std::string& out) {
  static const std::pair<const char*, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, character] : named) {
    // Entity names are case-sensitive in XML, so "AMP" does not match.
    if (name == entity) {
      out += character;
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  // "#x41" gives 4 * 16 + 1 = 65 and "#65" gives 6 * 10 + 5 = 65, so both stand for "A".
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  unsigned long value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    // Checking after each digit also prevents overflow: the largest value carried on, 0x10FFFF,
    // times 16 plus 15 still fits in 32 bits.
    if (value > 0x10FFFF) return false;
  }
  // Zero is refused so that "&#0;" cannot put a NUL into a name or path.
  if (value < 1) return false;
  appendUtf8(out, value);
  return true;
}

void addTaskEntry(LoginScan& scan, const userenv::UserHive& user, const std::wstring& family, const std::wstring& task,
                  const std::wstring& taskKey, DWORD state, const PackageStartupInfo& info) {
  // The package's default program stands in when the manifest declares no task with this id.
  std::string executable = info.defaultExecutable;
  std::string displayName;
  for (const StartupTaskDecl& decl : info.tasks) {
    if (equalsNoCase(fromUtf8(decl.taskId), task)) {
      executable = decl.executable;
      displayName = decl.displayName;
      break;
    }
  }
  Entry entry = makeEntry(L"AppStartup", user.sid, user.account, L"Store app");
  entry.key = family + L"\\" + task;
  entry.location = regPathText(HKEY_USERS, taskKey);
  // The task belongs to an installed package, so it can be switched but not deleted from here.
  entry.flags |= EntryFlag::undeletable;
  std::wstring suffix;
  // 2 is on, 4 is on and fixed, 3 is off and fixed. Other values, unknown ones included, are shown
  // as off.
  if (state == 4) {
    entry.flags |= EntryFlag::fixedState;
    suffix = L", set by Group Policy";
  } else if (state == 3) {
    entry.flags |= EntryFlag::disabled | EntryFlag::fixedState;
    suffix = L", set by Group Policy";
  } else if (state != 2) {
    entry.flags |= EntryFlag::disabled;
  }
  entry.detail = L"Store app startup task of " + family + suffix;
  if (!executable.empty() && !info.rootFolder.empty()) {
    std::wstring path = info.rootFolder + L"\\" + fromUtf8(executable);
    // Manifests may write the program's path with forward slashes.
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    entry.command = path;
    applyCommandAnalysis(entry, quotedPath(path), user.sid);
  } else {
    // With no program or no accepted folder the key fills the command, and no analysis takes
    // place.
    entry.command = entry.key;
  }
  const std::wstring declared = fromUtf8(displayName);
  // The name comes from the first source with readable text: the task's own name, then the
  // package's, then the family up to its underscore. "Some.App_abc" gives "Some.App", and a family
  // without an underscore is used whole.
  if (!needsResourceLookup(declared)) {
    entry.name = declared;
  } else if (!info.displayName.empty()) {
    entry.name = info.displayName;
  } else {
    entry.name = family.substr(0, family.find(L'_'));
  }
  scan.result.entries.push_back(std::move(entry));
}

}  // namespace

void scanStartupTasks(LoginScan& scan, const userenv::UserHive& user) {
  if (!user.hasClasses) return;
  LoginScan::SourceScope scope(scan, L"AppStartup", user.sid);
  const std::wstring appData = appModelKey(user.sid) + L"\\SystemAppData";
  std::vector<std::wstring> families;
  scan.readSubkeys(HKEY_USERS, appData, 0, families);
  // Created anew for each user, so the byte limit and the parsed manifests hold for one user's
  // scan.
  ManifestCache cache;
  for (const std::wstring& family : families) {
    if (scanStopped()) return;
    std::vector<std::wstring> tasks;
    if (!scan.readSubkeys(HKEY_USERS, appData + L"\\" + family, 0, tasks)) continue;
    // Shared by the tasks of one family and filled when the first task needs it.
    PackageStartupInfo info;
    for (const std::wstring& task : tasks) {
      const std::wstring taskKey = appData + L"\\" + family + L"\\" + task;
      RegKey key;
      LONG status = openScanKey(HKEY_USERS, taskKey, KEY_QUERY_VALUE, key);
      if (scan.linkMet(HKEY_USERS, taskKey, status)) continue;
      RegValue state;
      if (status == ERROR_SUCCESS) status = regQueryValue(key.get(), L"State", state);
      if (status != ERROR_SUCCESS) {
        // Not each subkey is a task: Schemas, which packageFullName reads, lies on the same level.
        // One without a State value is passed over silently.
        if (status != ERROR_FILE_NOT_FOUND) scan.addProblem(regPathText(HKEY_USERS, taskKey), static_cast<DWORD>(status));
        continue;
      }
      // The exact size makes the four-byte copy below valid.
      if (state.type != REG_DWORD || state.data.size() != 4) continue;
      // A family whose subkeys hold no usable State never causes a manifest read.
      if (!info.loaded) {
        std::wstring refusal;
        loadPackageStartupInfo(user.sid, family, info, cache, refusal);
        if (!refusal.empty()) scan.addProblemText(L"the package folder of " + family, refusal);
      }
      DWORD value = 0;
      std::memcpy(&value, state.data.data(), 4);
      addTaskEntry(scan, user, family, task, taskKey, value, info);
    }
  }
}

// Goes from family to full name, then to the package's folder, then to its manifest. It may stop
// at each step and leave info partly filled; the tasks are listed from the registry even so.
void loadPackageStartupInfo(const std::wstring& sid, const std::wstring& family, PackageStartupInfo& info,
                            ManifestCache& cache, std::wstring& refusal) {
  refusal.clear();
  // Set before the first early return, so a failure is not tried again, nor its refusal reported
  // again, for each further task.
  info.loaded = true;
  const std::wstring model = appModelKey(sid);
  const std::wstring fullName = packageFullName(model, family);
  if (fullName.empty()) return;
  const std::wstring packageKey = model + L"\\Repository\\Packages\\" + fullName;
  readRegString(HKEY_USERS, packageKey, 0, L"PackageRootFolder", info.rootFolder);
  std::wstring displayName;
  readRegString(HKEY_USERS, packageKey, 0, L"DisplayName", displayName);
  // A reference into the package's resources is not readable text. Leaving the field empty lets
  // addTaskEntry fall back to the family name.
  if (!needsResourceLookup(displayName)) info.displayName = displayName;
  if (info.rootFolder.empty() || cmdline::isRemotePath(info.rootFolder)) {
    info.rootFolder.clear();
    return;
  }
  PinnedFolder folder;
  if (!openPackageFolder(sid, info.rootFolder, folder)) {
    refusal = L"its folder " + info.rootFolder +
              L" is neither that user's own nor a package folder of this computer, or it is a link, so Corvantis "
              L"does not read it.";
    // Cleared so that addTaskEntry does not build a command from a folder that was refused.
    info.rootFolder.clear();
    return;
  }
  const std::wstring folderKey = toLower(info.rootFolder);
  auto cached = cache.byFolder.find(folderKey);
  if (cached == cache.byFolder.end()) {
    ManifestCache::Parsed parsed;
    // An empty result is stored too, so a folder whose manifest could not be read is not tried
    // again for this user.
    const std::string manifest = readManifest(folder, cache);
    if (!manifest.empty()) parseStartupTasks(manifest, parsed.tasks, parsed.defaultExecutable);
    cached = cache.byFolder.emplace(folderKey, std::move(parsed)).first;
  }
  info.tasks = cached->second.tasks;
  info.defaultExecutable = cached->second.defaultExecutable;
}

// Searches the text instead of parsing the XML. Each startup category is located first, then the
// tag around it for the program, then the task element after it for the id and name.
void parseStartupTasks(const std::string& manifest, std::vector<StartupTaskDecl>& tasks, std::string& defaultExecutable) {
  static const std::string kCategory = "Category=\"windows.startupTask\"";
  static const std::string kApplication = "<Application ";
  std::size_t position = 0;
  // At most 64 categories are examined, which bounds the work on a crowded manifest.
  for (int count = 0; count < 64; ++count) {
    const std::size_t occurrence = manifest.find(kCategory, position);
    if (occurrence == std::string::npos) break;
    // Moved on before the first continue, so a skipped occurrence is not found again.
    position = occurrence + kCategory.size();
    const std::size_t open = findBackWithin(manifest, "<", occurrence, kTagWindow);
    const std::size_t close = findWithin(manifest, ">", occurrence, kTagWindow);
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string element = manifest.substr(open, close - open + 1);
    std::string executable = xmlAttribute(element, "Executable");
    if (executable.empty()) {
      // An extension without its own program belongs to the application around it, taken as the
      // nearest application tag before it. The space in the search text keeps "<Applications>"
      // from matching.
      const std::size_t application = open == 0 ? std::string::npos : manifest.rfind(kApplication, open - 1);
      if (application != std::string::npos) executable = xmlAttribute(tagAt(manifest, application), "Executable");
    }
    // Filled from the first category that yields a program, even if its task id turns out to be
    // unusable below.
    if (defaultExecutable.empty()) defaultExecutable = executable;

    const std::size_t taskId = findWithin(manifest, "TaskId=\"", occurrence, kTagWindow);
    if (taskId == std::string::npos) continue;
    const std::size_t endTag = manifest.find("</", occurrence);
    // An end tag before the TaskId means that the id lies beyond this element and may belong to a
    // different extension.
    if (endTag != std::string::npos && endTag < taskId) continue;
    const std::size_t taskOpen = findBackWithin(manifest, "<", taskId, kTagWindow);
    // The tag holding the TaskId must open after the category attribute. Otherwise the id sits in
    // the extension's own tag and not in a task element.
    if (taskOpen == std::string::npos || taskOpen <= occurrence) continue;
    const std::string tag = tagAt(manifest, taskOpen);
    if (tag.empty()) continue;
    tasks.push_back({xmlAttribute(tag, "TaskId"), executable, xmlAttribute(tag, "DisplayName")});
  }
  // With no program found through a startup category, the manifest's first application supplies
  // the default.
  if (defaultExecutable.empty()) {
    const std::size_t application = manifest.find(kApplication);
    if (application != std::string::npos) defaultExecutable = xmlAttribute(tagAt(manifest, application), "Executable");
  }
}

std::string tagAt(const std::string& text, std::size_t position) {
  if (position >= text.size()) return std::string();
  const std::size_t close = findWithin(text, ">", position, kTagWindow);
  // Both ends are included. A tag that does not close within the window gives an empty string,
  // which xmlAttribute answers with an empty value.
  return close == std::string::npos ? std::string() : text.substr(position, close - position + 1);
}

std::string xmlAttribute(const std::string& tag, const std::string& name) {
  const std::string needle = name + "=\"";
  std::size_t from = 0;
  while (true) {
    const std::size_t found = tag.find(needle, from);
    if (found == std::string::npos) return std::string();
    from = found + 1;
    // The name must follow white space, or a search for "Id" would match inside "TaskId". On a
    // false match the search resumes one character further on.
    if (found == 0 || !std::isspace(static_cast<unsigned char>(tag[found - 1]))) continue;
    const std::size_t start = found + needle.size();
    const std::size_t end = tag.find('"', start);
    // A value without a closing quote counts as absent.
    if (end == std::string::npos) return std::string();
    return decodeXmlEntities(tag.substr(start, end - start));
  }
}

std::string decodeXmlEntities(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::size_t semicolon = text.find(';', i + 1);
      // Ten is enough for the longest plain form, "&#x10FFFF;", whose semicolon is nine characters
      // after the ampersand. A stray ampersand is thus not paired with a distant semicolon.
      if (semicolon != std::string::npos && semicolon - i <= 10 &&
          decodeEntity(text.substr(i + 1, semicolon - i - 1), out)) {
        // The loop's own increment then steps past the semicolon. Decoded text is not read again,
        // so "&amp;lt;" becomes "&lt;" and not "<".
        i = semicolon;
        continue;
      }
    }
    // An ampersand that starts no known entity is copied as it stands.
    out += text[i];
  }
  return out;
}

// Reads the file with a single call whose length is a DWORD, so maximum must stay within 32 bits.
// Empty and oversized files are refused before memory is reserved.
bool readSmallFile(HANDLE file, std::string& bytes, std::uint64_t maximum) {
  bytes.clear();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 1 || static_cast<std::uint64_t>(size.QuadPart) > maximum) {
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD read = 0;
  const bool ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) != FALSE;
  // The file may have shrunk since its size was taken; this drops the unread zero bytes at the
  // end.
  bytes.resize(read);
  return ok;
}

bool needsResourceLookup(const std::wstring& text) {
  // Empty text counts as well, so callers move on to their next source for a name.
  return text.empty() || text.front() == L'@' || startsWithNoCase(text, L"ms-resource");
}

std::wstring packageStoreFolder() {
  const std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
  // Stays empty when Program Files is unknown, because a bare "\WindowsApps" would name a folder
  // on the current drive. openPackageFolder then accepts no store folder.
  return programFiles.empty() ? std::wstring() : programFiles + L"\\WindowsApps";
}

}  // namespace corvantis::autostart
