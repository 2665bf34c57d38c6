// A small described machine for the command and location analysis tests: files with owners,
// drives, a registry, accounts, the program's own environment and a clock. Its platform() table
// answers the analysis' questions from these facts only, so results are the same everywhere.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "autostart/analysis_platform.h"
#include "autostart/registry.h"

namespace corvantis::test {

// Owner SIDs for the described files: Windows' own files get the first, and addFile falls back to
// the second.
inline const wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline const wchar_t kAdministrators[] = L"S-1-5-32-544";

// Tests change the public facts directly or through the add and set methods. The functions made by
// platform() hold a pointer to this object and look the facts up at each call, so the machine must
// outlive them and must not be moved or copied in their place.
class FakeMachine {
 public:
  // Folders are stored as files too, told apart only by FILE_ATTRIBUTE_DIRECTORY.
  struct File {
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    std::wstring owner;
  };

  std::map<std::wstring, File> files;              // key: lower-case path with backslashes
  // Keyed by lower-case letter; a letter that is not listed reads as DRIVE_NO_ROOT_DIR.
  std::map<wchar_t, UINT> drives{{L'c', DRIVE_FIXED}, {L'd', DRIVE_FIXED}};
  std::map<std::wstring, std::wstring> longNames;  // lower-case short path -> long path
  std::map<std::wstring, std::wstring> accounts;   // SID -> account name
  std::map<std::wstring, std::wstring> ownEnvironment;  // lower-case name -> value
  // Consulted by subkeyNames and openKeyStatus only; reading values ignores it. Keys start with
  // the short root name, such as "hklm\software".
  std::map<std::wstring, LONG> keyOpenErrors;      // lower-case registry path -> forced status
  std::wstring windows = L"C:\\Windows";
  std::wstring system32 = L"C:\\Windows\\System32";
  std::wstring sysWow64 = L"C:\\Windows\\SysWOW64";
  std::uint64_t tick = 1000;
  // Called through platform() at the time of the question, so a test may replace it after the
  // table is installed.
  std::function<bool(HANDLE, const std::wstring&)> handleOwner = [](HANDLE, const std::wstring&) { return false; };

  // The common form for every comparison of paths, registry keys, value names and variable names:
  // "C:/Tools/A.pl" becomes "c:\tools\a.pl". Dots and doubled separators are left alone. Entries
  // put straight into the maps must already have this form or they are never found.
  static std::wstring key(std::wstring path) {
    for (wchar_t& c : path) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    return path;
  }

  // Adding a path again replaces its attributes and owner. The parent folders come along, so a
  // test need not describe them.
  void addFile(const std::wstring& path, const std::wstring& owner = kAdministrators) {
    files[key(path)] = File{FILE_ATTRIBUTE_ARCHIVE, owner};
    addParents(path);
  }
  void addFolder(const std::wstring& path) {
    files[key(path)] = File{FILE_ATTRIBUTE_DIRECTORY, kAdministrators};
    addParents(path);
  }
  // Removes this one entry; its parent folders stay, and so does whatever lies below it if it is a
  // folder.
  void removeFile(const std::wstring& path) { files.erase(key(path)); }
  bool exists(const std::wstring& path) const { return files.count(key(path)) != 0; }

  // Registry: "HKLM\\...", "HKU\\..." paths; values keep their order of setting.
  void setValue(const std::wstring& keyPath, const std::wstring& name, DWORD type, const std::wstring& text) {
    RegValue value;
    value.type = type;
    std::wstring data = text;
    // Registry strings are stored with their terminator, and a REG_MULTI_SZ list needs a second
    // one to close it. The separators between list items must already be in the text.
    data.push_back(L'\0');
    if (type == REG_MULTI_SZ) data.push_back(L'\0');
    // Low byte first, as Windows stores UTF-16: "C:" becomes 43 00 3A 00 and then 00 00 for the
    // terminator, six bytes.
    for (wchar_t c : data) {
      value.data.push_back(static_cast<unsigned char>(c & 0xFF));
      value.data.push_back(static_cast<unsigned char>(c >> 8));
    }
    setRawValue(keyPath, name, value);
  }
  void setRawValue(const std::wstring& keyPath, const std::wstring& name, const RegValue& value) {
    // The reference points into keys_, so no key may be added while it is in use.
    Key& k = ensureKey(keyPath);
    for (NamedRegValue& existing : k.values) {
      if (key(existing.name) == key(name)) {
        // Overwriting keeps the value's place in the order and the spelling of its first name:
        // setting "PATH" after "Path" leaves one value called "Path".
        existing.value = value;
        return;
      }
    }
    k.values.push_back(NamedRegValue{name, value});
  }
  void addKey(const std::wstring& keyPath) { ensureKey(keyPath); }
  void removeKey(const std::wstring& keyPath) {
    const std::wstring prefix = key(keyPath);
    // The backslash after the prefix limits this to the key and its subkeys; without it, removing
    // "Run" would take "RunOnce" along.
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                               [&](const Key& k) { return k.path == prefix || k.path.rfind(prefix + L"\\", 0) == 0; }),
                keys_.end());
  }

  autostart::AnalysisPlatform platform() {
    autostart::AnalysisPlatform p;
    p.fileAttributes = [this](const std::wstring& path) {
      auto found = files.find(key(path));
      return found == files.end() ? INVALID_FILE_ATTRIBUTES : found->second.attributes;
    };
    // Only the first character counts, so a root that starts with a backslash finds no drive
    // letter.
    p.driveType = [this](const std::wstring& root) {
      auto found = drives.find(static_cast<wchar_t>(std::towlower(root[0])));
      return found == drives.end() ? static_cast<UINT>(DRIVE_NO_ROOT_DIR) : found->second;
    };
    // Folders are tried in their order, and within each the name as written comes before the name
    // with the extension. For "python" and ".exe" in C:\Python311 that is C:\Python311\python,
    // then C:\Python311\python.exe. Empty folders between semicolons are skipped, and no match
    // gives an empty string.
    p.searchPath = [this](const std::wstring& folders, const std::wstring& name, const std::wstring& extension) {
      std::wstring rest = folders;
      while (!rest.empty()) {
        const std::size_t semi = rest.find(L';');
        const std::wstring folder = rest.substr(0, semi);
        rest = semi == std::wstring::npos ? std::wstring() : rest.substr(semi + 1);
        for (const std::wstring& candidate : {name, name + extension}) {
          const std::wstring joined = folder + L"\\" + candidate;
          if (!folder.empty() && exists(joined)) return joined;
        }
      }
      return std::wstring();
    };
    p.fullPathName = [](const std::wstring& path) { return collapseDots(path); };
    // The table of short names comes first. Any other path is returned in the caller's spelling if
    // it exists, otherwise the result is empty.
    p.longPathName = [this](const std::wstring& path) {
      auto found = longNames.find(key(path));
      if (found != longNames.end()) return found->second;
      return exists(path) ? path : std::wstring();
    };
    p.fileOwner = [this](const std::wstring& path, std::wstring& owner) {
      auto found = files.find(key(path));
      if (found == files.end()) return false;
      owner = found->second.owner;
      return true;
    };
    p.handleOwnedBy = [this](HANDLE handle, const std::wstring& sid) { return handleOwner(handle, sid); };
    p.windowsFolder = [this] { return windows; };
    p.system32Folder = [this] { return system32; };
    p.sysWow64Folder = [this] { return sysWow64; };
    // The access mask is ignored here and in readValues, so the 32-bit and 64-bit registry views
    // show the same keys.
    p.readString = [this](HKEY root, const std::wstring& subkey, REGSAM, const std::wstring& name, std::wstring& out) {
      out.clear();
      const Key* k = findKey(rootName(root), subkey);
      const NamedRegValue* v = k ? findValue(*k, name) : nullptr;
      return v != nullptr && v->value.asText(out);
    };
    p.machineString = [this](const std::wstring& subkey, const std::wstring& name) {
      const Key* k = findKey(L"hklm", subkey);
      const NamedRegValue* v = k ? findValue(*k, name) : nullptr;
      std::wstring text;
      // Stricter than readString: only the two plain string types count, and data of at most one
      // byte, too short for a single UTF-16 unit, reads as empty.
      if (v == nullptr || (v->value.type != REG_SZ && v->value.type != REG_EXPAND_SZ) || v->value.data.size() <= 1) {
        return text;
      }
      v->value.asText(text);
      return text;
    };
    p.readValues = [this](HKEY root, const std::wstring& subkey, REGSAM, std::vector<NamedRegValue>& out) {
      out.clear();
      const Key* k = findKey(rootName(root), subkey);
      if (k == nullptr) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
      out = k->values;
      return static_cast<LONG>(ERROR_SUCCESS);
    };
    // Lists direct children only, in order of creation and with their original spelling. Under
    // "hku", the key "hku\a" is listed but "hku\a\b" is not, because another backslash follows the
    // child's name. A key that does not exist gives success and an empty list; a failure has to be
    // forced through keyOpenErrors.
    p.subkeyNames = [this](HKEY root, const std::wstring& subkey, std::vector<std::wstring>& out) {
      out.clear();
      const std::wstring parent = subkey.empty() ? rootName(root) : rootName(root) + L"\\" + key(subkey);
      auto forced = keyOpenErrors.find(parent);
      if (forced != keyOpenErrors.end()) return forced->second;
      for (const Key& k : keys_) {
        if (k.path.size() > parent.size() + 1 && k.path.rfind(parent + L"\\", 0) == 0 &&
            k.path.find(L'\\', parent.size() + 1) == std::wstring::npos) {
          out.push_back(k.name);
        }
      }
      return static_cast<LONG>(ERROR_SUCCESS);
    };
    p.openKeyStatus = [this](HKEY root, const std::wstring& subkey) {
      const std::wstring path = rootName(root) + L"\\" + key(subkey);
      auto forced = keyOpenErrors.find(path);
      if (forced != keyOpenErrors.end()) return forced->second;
      return findKey(rootName(root), subkey) ? static_cast<LONG>(ERROR_SUCCESS) : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    };
    p.lookupAccountName = [this](const std::wstring& sid) {
      // SIDs are matched exactly as written here, with no case folding.
      auto found = accounts.find(sid);
      return found == accounts.end() ? std::wstring() : found->second;
    };
    p.expandOwn = [this](const std::wstring& text) { return expandOwnText(text); };
    p.ownVariable = [this](const std::wstring& name) {
      auto found = ownEnvironment.find(key(name));
      // A value of 4096 characters or more reads as if the variable were not set; 4095 is the
      // longest one returned.
      return found == ownEnvironment.end() || found->second.size() >= 4096 ? std::wstring() : found->second;
    };
    p.tickCount = [this] { return tick; };
    return p;
  }

  // Replaces each %name% from ownEnvironment in one pass, so percent signs inside an inserted
  // value are not expanded again. A lone percent sign and the text after it are copied unchanged.
  std::wstring expandOwnText(const std::wstring& text) const {
    std::wstring result;
    std::size_t position = 0;
    while (position < text.size()) {
      const std::size_t open = text.find(L'%', position);
      const std::size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
      if (close == std::wstring::npos) break;
      result.append(text, position, open - position);
      auto found = ownEnvironment.find(key(text.substr(open + 1, close - open - 1)));
      if (found != ownEnvironment.end()) {
        result += found->second;
        position = close + 1;
      } else {
        result.append(text, open, close - open);
        // The closing percent sign of an unknown name may open the next one, so it is not
        // consumed. With windir set and nope not, "%nope%windir%" becomes "%nopeC:\Windows".
        position = close;
      }
    }
    result.append(text, std::min(position, text.size()), std::wstring::npos);
    return result;
  }

  // Resolves "\." and "\.." parts as GetFullPathNameW does for an absolute path.
  static std::wstring collapseDots(const std::wstring& path) {
    // "C:\a\.\b\..\c.exe" collects C:, a and b, drops b at the two dots and ends as "C:\a\c.exe".
    std::vector<std::wstring> parts;
    std::size_t position = 0;
    while (position <= path.size()) {
      std::size_t slash = path.find_first_of(L"\\/", position);
      if (slash == std::wstring::npos) slash = path.size();
      const std::wstring part = path.substr(position, slash - position);
      if (part == L"..") {
        // The first part is never popped, so surplus ".." parts stop at the drive.
        if (parts.size() > 1) parts.pop_back();
      } else if (part != L"." && !(part.empty() && !parts.empty())) {
        parts.push_back(part);
      }
      position = slash + 1;
    }
    std::wstring result;
    for (std::size_t i = 0; i < parts.size(); ++i) result += (i ? L"\\" : L"") + parts[i];
    return result;
  }

 private:
  struct Key {
    std::wstring path;  // lower case, with the root's short name first
    std::wstring name;  // last component as written
    std::vector<NamedRegValue> values;
  };
  // A plain vector keeps the order of creation, which subkeyNames passes on. Adding a key may move
  // the elements and so invalidates pointers and references to them.
  std::vector<Key> keys_;

  static std::wstring rootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return L"hklm";
    if (root == HKEY_USERS) return L"hku";
    if (root == HKEY_CURRENT_USER) return L"hkcu";
    return L"hkcr";
  }

  void addParents(const std::wstring& path) {
    std::wstring parent = path;
    while (true) {
      const std::size_t slash = parent.find_last_of(L"\\/");
      // Stops at the separator after the drive: "C:\Tools\a.pl" adds C:\Tools, then finds the
      // backslash at index 2 and ends. The drive root itself is therefore not in files.
      if (slash == std::wstring::npos || slash < 3) break;
      parent.resize(slash);
      // emplace leaves an existing entry alone, so a folder described earlier keeps its owner and
      // attributes.
      files.emplace(key(parent), File{FILE_ATTRIBUTE_DIRECTORY, kAdministrators});
    }
  }

  Key& ensureKey(const std::wstring& keyPath) {
    const std::wstring lowered = key(keyPath);
    for (Key& k : keys_) {
      if (k.path == lowered) return k;
    }
    const std::size_t slash = keyPath.find_last_of(L'\\');
    // Missing parents are created first, down from the key below the root; "HKLM\A\B" adds HKLM\A
    // and then HKLM\A\B, while the bare root is not stored. The recursion may reallocate keys_, so
    // the new element's reference is taken only afterwards.
    if (slash != std::wstring::npos && lowered.find(L'\\') != slash) ensureKey(keyPath.substr(0, slash));
    keys_.push_back(Key{lowered, slash == std::wstring::npos ? keyPath : keyPath.substr(slash + 1), {}});
    return keys_.back();
  }

  // The pointer holds until the next key is added or removed.
  const Key* findKey(const std::wstring& root, const std::wstring& subkey) const {
    const std::wstring path = subkey.empty() ? root : root + L"\\" + key(subkey);
    for (const Key& k : keys_) {
      if (k.path == path) return &k;
    }
    return nullptr;
  }

  static const NamedRegValue* findValue(const Key& k, const std::wstring& name) {
    for (const NamedRegValue& v : k.values) {
      if (key(v.name) == key(name)) return &v;
    }
    return nullptr;
  }
};


inline const wchar_t kAlice[] = L"S-1-5-21-1-2-3-1001";
// The first two paths are complete, with their root; the two shell folder paths start with a
// backslash because they are appended to a user's hive, "HKU\" plus the SID.
inline const wchar_t kEnvironmentKey[] = L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline const wchar_t kProfileList[] = L"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
inline const wchar_t kUserShellFolders[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
inline const wchar_t kShellFolders[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// A 64-bit Windows machine as the sample commands expect it: Windows' own programs and DLLs owned
// by TrustedInstaller, a few applications and scripts, the user alice (profile C:\Users\alice)
// with her shell folders and environment, a network drive Z: and the program running as a service
// account whose own APPDATA differs from alice's.
inline void describeSampleMachine(FakeMachine& m) {
  for (const wchar_t* name :
       {L"rundll32.exe", L"regsvr32.exe", L"mshta.exe", L"wscript.exe", L"cscript.exe", L"cmd.exe", L"conhost.exe",
        L"forfiles.exe", L"schtasks.exe", L"msiexec.exe", L"certutil.exe", L"bitsadmin.exe", L"control.exe",
        L"odbcconf.exe", L"pcalua.exe", L"wsl.exe", L"bash.exe", L"curl.exe", L"svchost.exe", L"notepad.exe",
        L"url.dll", L"shell32.dll", L"scrobj.dll", L"desk.cpl", L"advpack.dll", L"mshtml.dll", L"drivers\\a.sys",
        L"wbem\\wmic.exe", L"WindowsPowerShell\\v1.0\\powershell.exe"}) {
    m.addFile(std::wstring(L"C:\\Windows\\System32\\") + name, kTrustedInstaller);
  }
  // explorer.exe and hh.exe live in the Windows folder and (32-bit) in SysWOW64, not in System32.
  for (const wchar_t* name : {L"explorer.exe", L"hh.exe", L"notepad.exe"}) {
    m.addFile(std::wstring(L"C:\\Windows\\") + name, kTrustedInstaller);
    m.addFile(std::wstring(L"C:\\Windows\\SysWOW64\\") + name, kTrustedInstaller);
  }
  m.addFile(L"C:\\Windows\\SysWOW64\\rundll32.exe", kTrustedInstaller);
  // Lies in the Windows folder but belongs to Administrators, unlike the programs around it.
  m.addFile(L"C:\\Windows\\admin-owned.exe");
  m.addFolder(L"C:\\Windows\\Temp");
  for (const wchar_t* path :
       {L"C:\\Program Files\\App\\app.exe", L"C:\\Program Files\\App\\run me.bat", L"C:\\Program Files\\My App\\svc.exe",
        L"C:\\Scripts\\a.ps1", L"C:\\Scripts\\b.bat", L"C:\\Scripts\\job.vbs", L"C:\\Scripts\\page.hta",
        L"C:\\Tools\\runner.exe", L"C:\\Tools\\app.jar", L"C:\\Tools\\main.py", L"C:\\Tools\\doc.pdf",
        L"C:\\Tools\\help.chm", L"C:\\Tools\\a.sct", L"C:\\Tools\\server.js", L"C:\\Tools\\a.pl", L"C:\\Tools\\a.au3",
        L"C:\\Tools\\app.dll", L"C:\\Python311\\python.exe", L"C:\\Python311\\pythonw.exe",
        L"C:\\Program Files\\nodejs\\node.exe", L"C:\\Program Files\\Java\\bin\\javaw.exe", L"C:\\Perl\\bin\\perl.exe",
        L"C:\\PHP\\php.exe", L"C:\\Program Files\\dotnet\\dotnet.exe", L"C:\\Tools\\app.runtimeconfig.json",
        L"C:\\Tools\\App.dll", L"C:\\Program Files\\AutoIt3\\AutoIt3.exe", L"D:\\work\\script.pl",
        L"D:\\work\\tool.exe", L"C:\\Users\\alice\\a.dll", L"C:\\Users\\alice\\AppData\\Roaming\\evil.dll",
        L"C:\\Users\\alice\\AppData\\Roaming\\evil.exe", L"C:\\Users\\alice\\AppData\\Roaming\\evil.ps1",
        L"C:\\Users\\alice\\AppData\\Local\\Temp\\run.bat", L"C:\\Users\\alice\\Downloads\\setup.msi",
        L"C:\\Users\\alice\\tools\\tool.exe", L"C:\\Users\\Public\\lib.dll", L"C:\\Users\\Public\\a.vbs",
        L"C:\\ProgramData\\x\\y.js"}) {
    // All of these get the default owner, Administrators, even those in the user's profile.
    // C:\Tools\app.dll and C:\Tools\App.dll share one key and end up as one file.
    m.addFile(path);
  }
  m.drives[L'z'] = DRIVE_REMOTE;

  // The names must be in lower case because lookups fold the name they search for. USERPROFILE is
  // absent, so expandOwnText leaves %USERPROFILE% as it is.
  m.ownEnvironment = {{L"systemroot", L"C:\\Windows"},
                      {L"windir", L"C:\\Windows"},
                      {L"systemdrive", L"C:"},
                      {L"programfiles", L"C:\\Program Files"},
                      {L"programdata", L"C:\\ProgramData"},
                      {L"comspec", L"C:\\Windows\\System32\\cmd.exe"},
                      {L"appdata", L"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Roaming"},
                      {L"temp", L"C:\\Windows\\Temp"}};
  // Deliberately mixed for the search: unexpanded variables, folders with a closing backslash, one
  // in quotes and a network folder in which no file is described.
  m.setValue(kEnvironmentKey, L"Path", REG_EXPAND_SZ,
             L"%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\wbem;%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\;"
             L"C:\\Python311;\\\\server\\share\\bin;C:\\Program Files\\nodejs;\"C:\\Program Files\\Java\\bin\";"
             L"C:\\Perl\\bin;C:\\PHP;C:\\Program Files\\dotnet\\");
  m.setValue(kEnvironmentKey, L"TEMP", REG_EXPAND_SZ, L"%SystemRoot%\\TEMP");
  m.setValue(kEnvironmentKey, L"OS", REG_SZ, L"Windows_NT");
  m.setValue(kProfileList, L"ProfilesDirectory", REG_EXPAND_SZ, L"%SystemDrive%\\Users");
  m.setValue(kProfileList, L"Public", REG_EXPAND_SZ, L"%SystemDrive%\\Users\\Public");
  m.setValue(kProfileList, L"ProgramData", REG_EXPAND_SZ, L"%SystemDrive%\\ProgramData");
  m.setValue(std::wstring(kProfileList) + L"\\" + kAlice, L"ProfileImagePath", REG_EXPAND_SZ, L"C:\\Users\\alice");

  const std::wstring hive = std::wstring(L"HKU\\") + kAlice;
  m.setValue(hive + kUserShellFolders, L"AppData", REG_EXPAND_SZ, L"%USERPROFILE%\\AppData\\Roaming");
  m.setValue(hive + kUserShellFolders, L"Local AppData", REG_EXPAND_SZ, L"%USERPROFILE%\\AppData\\Local");
  m.setValue(hive + kUserShellFolders, L"{374DE290-123F-4565-9164-39C4925E467B}", REG_EXPAND_SZ,
             L"%USERPROFILE%\\Downloads");
  // Differs from the machine's TEMP set above, so a result shows whether the user's or the
  // machine's value was taken.
  m.setValue(hive + L"\\Environment", L"TEMP", REG_EXPAND_SZ, L"%USERPROFILE%\\AppData\\Local\\Temp");
  m.setValue(hive + L"\\Environment", L"TMP", REG_EXPAND_SZ, L"%USERPROFILE%\\AppData\\Local\\Temp");
  m.accounts[kAlice] = L"alice";
}

// A test whose analysis runs on the sample machine; changes to machine_ are seen at once.
class SampleMachineTest : public ::testing::Test {
 protected:
  // The facts are in place before SetUp runs, so a derived fixture can change them in its own
  // constructor.
  SampleMachineTest() { describeSampleMachine(machine_); }
  // A derived fixture that overrides SetUp or TearDown must call these, or the analysis does not
  // run on machine_.
  void SetUp() override { scope_ = std::make_unique<autostart::ScopedAnalysisPlatform>(machine_.platform()); }
  void TearDown() override { scope_.reset(); }

  // Declared before scope_ so that it is destroyed after it: the installed functions point into
  // this object.
  FakeMachine machine_;
  std::unique_ptr<autostart::ScopedAnalysisPlatform> scope_;
};

}  // namespace corvantis::test
