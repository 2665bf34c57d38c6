// Data files and folders that decide what the program trusts, opened so that an unprivileged user
// cannot slip a link, a swapped folder or a file of their own into their place: owner and
// access-list tests, protected creation, the owner-checked read that sets a foreign file aside,
// whole-file copies, deletion through a handle, and the path helpers these need.
//
// Nothing here logs or shows anything; results come back as values and, where stated, through
// the thread's last-error code. Pinned folders are in core/pinned_folder.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/handle.h"

namespace corvantis {

// Result of readOwnedFile.
enum class OwnedRead : int {
  notOpened = 0,   // the file could not be opened: nothing read, nothing moved
  accepted = 1,    // opened, owner accepted (or not asked for), contents read
  setAside = 2,    // refused and renamed to "<name>.untrusted"
  unreadable = 3,  // opened and accepted, but larger than the limit or the read failed: the
                   // output is empty and means nothing; keep the state in memory, write nothing
};

// The owner test readOwnedFile applies to an open handle; ownerIsSystemOrAdmins unless a test
// installs another (every file under Wine belongs to the Wine user).
using OwnerTest = std::function<bool(HANDLE file)>;

// --- Ownership and access lists (handles opened with READ_CONTROL) ---

// The object's owner is LocalSystem or BUILTIN\Administrators, or the account the service runs as
// (setServiceAccount); any failure gives false.
bool ownerIsSystemOrAdmins(HANDLE handle);
// The service's own account joins SYSTEM and Administrators wherever owners and access lists are
// judged: it is LocalSystem on Windows, but the user under Wine, who owns every file there. The
// service sets it once at its start; an empty text removes it.
void setServiceAccount(const std::wstring& sidText);
// The object's owner is the SID given in text form ("S-1-5-..."); an empty text or any failure
// gives false.
bool ownerIsSid(HANDLE handle, const std::wstring& sidText);
// A DACL is present and every entry is a deny, inherit-only, for SYSTEM, Administrators or the
// service's account, or grants none of the write rights (kWriteRights). Any failure gives false.
bool aclIsProtected(HANDLE handle);
// The same test on a DACL already read; a null DACL fails.
bool daclIsProtected(const ACL* dacl);
// The same tests with one more trusted account (a SID in text form): the account an elevated
// process or a service runs as, which may change the object anyway.
bool ownerIsSystemAdminsOr(HANDLE handle, const std::wstring& trustedSid);
bool aclIsProtectedFor(HANDLE handle, const std::wstring& trustedSid);
// Makes Administrators the owner (when neither SYSTEM nor Administrators owns it) and sets the
// protected DACL "SYSTEM and Administrators full access, inherited by children". Needs READ_CONTROL,
// WRITE_DAC and WRITE_OWNER. True only when afterwards the owner and the DACL pass the tests above.
bool protectHandle(HANDLE handle);

// GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE, FILE_WRITE_ATTRIBUTES,
// FILE_DELETE_CHILD, FILE_WRITE_EA, FILE_APPEND_DATA, FILE_WRITE_DATA.
inline constexpr DWORD kWriteRights = 0x500D0156;

// --- Data files ---

// The security descriptor a new protected data file is made with: only SYSTEM and Administrators.
LocalMemory protectedFileDescriptor();

// Whether a data file is created protected and read with the owner test: the process is elevated
// and the file lies directly in ProgramData\Corvantis.
bool dataFilesNeedProtection(const std::wstring& path);
// The decision itself, given the facts (machineFolder empty: cannot be determined, so false).
bool dataFilesNeedProtection(const std::wstring& path, bool elevated, const std::wstring& machineFolder);

// Reads a whole data file into `bytes` without following a link at its place. With `ownerRequired`
// a file not owned by SYSTEM or Administrators, or one that cannot be opened for lack of access,
// is renamed to "<path>.untrusted" (replacing an older one) and not read. See OwnedRead.
OwnedRead readOwnedFile(const std::wstring& path, std::string& bytes, bool ownerRequired, std::uint64_t sizeLimit);
OwnedRead readOwnedFile(const std::wstring& path, std::string& bytes, bool ownerRequired, std::uint64_t sizeLimit,
                        const OwnerTest& ownerTest);

// --- Copying and deleting ---

// Copies the contents block by block (1 MiB) and then the file times. Fails with
// ERROR_FILE_TOO_LARGE once more than `sizeLimit` bytes were read; other failures keep the
// system's error.
bool copyFileData(HANDLE source, HANDLE target, std::uint64_t sizeLimit);
// Copies the named alternate data streams of at most 1 MiB each; failures skip a stream silently.
void copyFileStreams(const std::wstring& source, const std::wstring& target);
// Sets the delete disposition (the file goes when its last handle closes), clearing read-only
// first. On failure the attributes are put back and the error kept. Needs DELETE and
// FILE_WRITE_ATTRIBUTES.
bool markForDeletion(HANDLE handle);

// --- Paths ---

// The normalised DOS path of an open handle: "\\?\" dropped, "\\?\UNC\" made "\\"; empty on failure.
std::wstring finalPathOfHandle(HANDLE handle);
// GetLongPathNameW, or the path unchanged when that fails.
std::wstring longPath(const std::wstring& path);
// folder + "\" + name, without doubling a separator the folder already ends with.
std::wstring childPath(const std::wstring& folder, const std::wstring& name);
// Begins with two backslashes.
bool isUncPath(const std::wstring& path);
// Removes trailing "\" and "/" while longer than three characters (a drive root keeps its own).
std::wstring stripTrailingSlashes(std::wstring path);
// Equal, case ignored, after stripping trailing separators; false when `a` is empty.
bool pathsEqual(const std::wstring& a, const std::wstring& b);
// The path is the folder or lies below it (case ignored); a sibling whose name merely begins with
// the folder's name is not within.
bool pathIsWithin(const std::wstring& path, const std::wstring& folder);

}  // namespace corvantis
