/*
 * Implements the journal device interface over Win32: it lists drives, opens a volume, queries and
 * reads its USN journal and turns a file reference into a path. The object keeps no state between
 * calls; the query, read and path methods work on the volume handle they are given. Failures come
 * back as return values, with the Win32 error code where a method has an error parameter.
 */
#include "files/journal_device.h"

#include <winioctl.h>

#include <cwctype>

#include "core/text.h"

namespace corvantis {

namespace {

std::wstring volumePath(wchar_t letter) {
  // No final backslash: "\\.\C:" names the volume itself, "\\.\C:\" would name its root folder.
  return std::wstring(L"\\\\.\\") + letter + L":";
}

class SystemJournalDevice final : public JournalDevice {
 public:
  std::vector<JournalDrive> fixedNtfsDrives() override {
    std::vector<JournalDrive> drives;
    wchar_t strings[256] = {};
    GetLogicalDriveStringsW(255, strings);
    for (const wchar_t* root = strings; *root != 0 && root < strings + 256; root += wcslen(root) + 1) {
      if (GetDriveTypeW(root) != DRIVE_FIXED) continue;
      DWORD serial = 0;
      wchar_t fileSystem[33] = {};
      // A drive that gives no volume information, such as an unformatted one, is left out and does
      // not end the listing.
      if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, fileSystem, 33)) continue;
      if (!equalsNoCase(fileSystem, L"NTFS")) continue;
      drives.push_back({root[0], serial});
    }
    return drives;
  }

  Handle openVolume(wchar_t letter, DWORD& error) override {
    // Write sharing is needed because a mounted volume is already open for writing by the system.
    Handle volume(CreateFileW(volumePath(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
    error = volume ? 0 : GetLastError();
    return volume;
  }

  bool volumeSerial(wchar_t letter, DWORD& serial) override {
    std::wstring root = std::wstring(1, letter) + L":\\";
    return GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) != FALSE;
  }

  bool queryJournal(HANDLE volume, UsnJournalDataV0& data, DWORD& error) override {
    DWORD returned = 0;
    if (DeviceIoControl(volume, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned, nullptr)) {
      error = 0;
      return true;
    }
    error = GetLastError();
    return false;
  }

  bool readJournal(HANDLE volume, const ReadUsnJournalDataV0& request, void* buffer, DWORD size,
                   DWORD& returned, DWORD& error) override {
    returned = 0;
    ReadUsnJournalDataV0 input = request;
    if (DeviceIoControl(volume, FSCTL_READ_USN_JOURNAL, &input, sizeof input, buffer, size, &returned, nullptr)) {
      error = 0;
      return true;
    }
    error = GetLastError();
    return false;
  }

  std::wstring finalPathOfReference(HANDLE volume, std::uint64_t reference) override {
    FILE_ID_DESCRIPTOR id = {};
    id.dwSize = sizeof id;
    id.Type = FileIdType;
    id.FileId.QuadPart = static_cast<LONGLONG>(reference);
    // Backup semantics so that folders open too.
    Handle file(OpenFileById(volume, &id, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             FILE_FLAG_BACKUP_SEMANTICS));
    if (!file) return {};
    std::wstring path(2048, L'\0');
    // With flags 0 the path has a drive letter behind a "\\?\" prefix, as in "\\?\C:\logs\a.txt";
    // the prefix is left on.
    DWORD length = GetFinalPathNameByHandleW(file.get(), path.data(), 2048, 0);
    // On success the length leaves out the NUL, so 2047 is the most that fits; a larger value is
    // the size needed, and such a path comes back empty.
    if (length < 1 || length > 2047) return {};
    path.resize(length);
    return path;
  }
};

}  // namespace

std::unique_ptr<JournalDevice> makeSystemJournalDevice() {
  return std::make_unique<SystemJournalDevice>();
}

}  // namespace corvantis
