// Turning the program text and payload arguments of a stored command line into full local paths:
// quoted and unquoted paths with blanks, bare names found through the search folders, NT prefixes,
// the \SystemRoot\ forms of service image paths and the Sysnative alias; with the path tests the
// command analysis shares (normalised path, runnable file, file owned by Windows itself).
//
// Only local drive paths are ever probed on disk; a remote text is judged as written.
#pragma once

#include <string>
#include <vector>

namespace corvantis::cmdline {

// A command split into its program text (without quotes) and the trimmed rest.
struct ProgramSplit {
  std::wstring program;
  std::wstring arguments;
};

// Per-analysis search options that the analysis variants hand down to the resolution steps of
// their own thread through activeSearchNote.
struct SearchNote {
  std::wstring workingFolder;  // searched right after System32 for a bare name; base of relative paths
  bool probeAll = false;       // unquoted paths are probed shortest first, looking for a second hit
  bool ambiguous = false;      // set when that second hit was found
};

// Null unless a variant (analyseNoting, analyseInFolder) runs on this thread.
extern thread_local SearchNote* activeSearchNote;

// The Windows, System32 and SysWOW64 folders (SysWOW64 may be empty).
std::wstring windowsFolder();
std::wstring system32Folder();
std::wstring sysWow64Folder();

// The lower-cased extension with its dot, when the last "." follows the last separator and is not
// the last character; otherwise empty ("C:\dir.d\file" and "name." have none).
std::wstring extensionOf(const std::wstring& path);
bool hasExtensionIn(const std::wstring& path, const std::vector<std::wstring>& extensions);
// The tail equals the suffix, ASCII case folded.
bool endsWithFolded(const std::wstring& text, const std::wstring& suffix);

// A local drive path that exists and is not a folder.
bool isLocalFile(const std::wstring& path);
// The lower-case full form of a local drive path ("\." parts resolved, short names made long);
// empty for anything else.
std::wstring normalisedPath(const std::wstring& path);
// An existing local file strictly inside the Windows folder, owned by the TrustedInstaller service.
bool isTrustedInstallerFile(const std::wstring& path);
// The argument names an existing local file with one of the runnable extensions; `path` receives
// the mapped text.
bool runnableFileArgument(const std::wstring& argument, std::wstring& path);

ProgramSplit splitProgram(const std::wstring& command);
// Finds the program part of an unquoted drive path with blanks by asking the disk (at most 64
// probes; texts above 4096 characters are not probed).
bool probeUnquotedProgram(const std::wstring& text, ProgramSplit& split);
// The fallback without the disk: ends the program at the first word with a program extension.
bool splitUnquotedProgram(const std::wstring& text, ProgramSplit& split);
// \??\C:\x -> C:\x; \SystemRoot\ and %SystemRoot%\ -> the Windows folder; a leading system32\ or
// syswow64\ -> under the Windows folder; <windows>\Sysnative\ -> <windows>\System32\.
std::wstring mapSystemFolders(const std::wstring& text, const std::wstring& windows);

// The program's full path, or the text after mapping when no file was found (default ".exe").
std::wstring resolveProgram(const std::wstring& programText);
// The same for a payload argument (trimmed and unquoted first); an empty extension means none.
std::wstring resolvePayload(const std::wstring& text, const std::wstring& defaultExtension);
// The full path of an existing local file for a bare name, or empty. The native folders come
// first, as for a 64-bit caller: System32, the note's working folder, the Windows folder, then
// SysWOW64 and the machine-wide search path.
std::wstring findOnSearchPath(const std::wstring& name, const std::wstring& defaultExtension);
// The relative path joined to the note's working folder, or empty without one.
std::wstring inWorkingFolder(const std::wstring& relativePath);
// A bare name that was not found: its place in a remote working folder, else the name itself.
std::wstring unresolvedName(const std::wstring& name);

}  // namespace corvantis::cmdline
