/*
 * Works out from a stored command line which program starts and what that program runs in turn.
 * analyse expands the text for the user, has analyseHost split off and resolve the program, and
 * then adds the location flags. analyseHost picks a parser by program name; a nested command goes
 * through analyseInnerCommand, which calls analyseHost one level deeper and folds the answer into
 * the outer one. analyseNoting and analyseInFolder take the same path with a SearchNote set for
 * the thread. Scans without such a note share their answers through a cache guarded by a mutex.
 */
#include "autostart/cmdline/command_analysis.h"

#include <exception>
#include <mutex>
#include <unordered_map>

#include "autostart/analysis_platform.h"
#include "autostart/cmdline/host_parsers.h"
#include "autostart/cmdline/locations.h"
#include "autostart/cmdline/resolution.h"
#include "autostart/scan_step.h"
#include "autostart/userenv/user_env.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/text.h"

namespace corvantis::cmdline {

namespace {

// The outer command has depth 0, so inner commands are analysed at depths 1, 2 and 3. One found at
// depth 3 is no longer followed.
constexpr int kMaxInnerDepth = 3;

// The answers of the monitor's scans, by what an answer depends on: the user, and the command as
// expanded for that user (the text and its expansion context in one). Files and folders can change
// under an unchanged command, so an answer is taken again after a while.
constexpr std::uint64_t kAnsweredMaxAgeMs = 10 * 60 * 1000;
constexpr std::size_t kAnsweredLimit = 50000;

struct Answered {
  CommandAnalysis analysis;
  // Taken when the analysis was finished; analyse measures the age of the answer from here.
  autostart::CacheStamp stamp;
};

struct AnswerCache {
  std::mutex mutex;
  std::unordered_map<std::wstring, Answered> answers;  // guarded by mutex
};

// The static local is built at the first call, and the language makes that safe when several
// threads arrive together.
AnswerCache& answerCache() {
  static AnswerCache cache;
  return cache;
}

struct HostRow {
  const wchar_t* name;
  HostClass hostClass;
};

// Lower-case program names without extension.
constexpr HostRow kHostTable[] = {
    {L"rundll32", HostClass::rundll32},     {L"regsvr32", HostClass::regsvr32},
    {L"mshta", HostClass::mshta},           {L"wscript", HostClass::scriptHost},
    {L"cscript", HostClass::scriptHost},    {L"powershell", HostClass::powerShell},
    {L"pwsh", HostClass::powerShell},       {L"powershell_ise", HostClass::powerShell},
    {L"cmd", HostClass::cmd},               {L"py", HostClass::python},
    {L"pyw", HostClass::python},            {L"java", HostClass::java},
    {L"javaw", HostClass::java},            {L"node", HostClass::node},
    {L"msiexec", HostClass::msiexec},       {L"conhost", HostClass::conhost},
    {L"explorer", HostClass::explorer},     {L"forfiles", HostClass::forfiles},
    {L"bitsadmin", HostClass::bitsadmin},   {L"certutil", HostClass::certutil},
    {L"curl", HostClass::downloader},       {L"wget", HostClass::downloader},
    {L"hh", HostClass::hh},                 {L"wmic", HostClass::wmic},
    {L"schtasks", HostClass::schtasks},     {L"pcalua", HostClass::pcalua},
    {L"control", HostClass::control},       {L"odbcconf", HostClass::odbcconf},
    {L"wsl", HostClass::wsl},               {L"bash", HostClass::wsl},
    {L"perl", HostClass::scriptRuntime},    {L"wperl", HostClass::scriptRuntime},
    {L"ruby", HostClass::scriptRuntime},    {L"rubyw", HostClass::scriptRuntime},
    {L"php", HostClass::scriptRuntime},     {L"dotnet", HostClass::scriptRuntime},
};
// A new row needs this count raised too. Versioned names such as python3.11 and the start command
// are not in the table; hostClass matches them after it.
static_assert(sizeof(kHostTable) / sizeof(kHostTable[0]) == 36);

// When an inner command's program has one of these extensions, analyseInnerCommand takes that
// program as the payload.
const std::vector<std::wstring>& innerPayloadExtensions() {
  static const std::vector<std::wstring> list = {L".bat", L".cmd", L".vbs", L".vbe", L".js",  L".jse", L".wsf",
                                                 L".wsh", L".ps1", L".exe", L".com", L".scr", L".pif", L".hta",
                                                 L".msi", L".lnk", L".py",  L".pyw", L".jar"};
  return list;
}

// wscript and cscript: their own options begin with "//"; the first other argument is the script.
void analyseScriptHost(CommandAnalysis& analysis, const Tokens& tokens) {
  for (const Argument& token : tokens) {
    // A single slash is enough to skip an argument. The first one that remains decides, and
    // everything after it belongs to the script.
    if (!token.text.empty() && token.text[0] == L'/') continue;
    if (isUrlOrScript(token.text)) {
      analysis.flags |= codeInCommand;
    } else {
      analysis.payload = resolvePayload(token.text, std::wstring());
    }
    return;
  }
}

// Runs the parser of the class; false when the class has none or its parser declined.
bool dispatchToParser(CommandAnalysis& a, HostClass kind, const Tokens& tokens, const std::wstring& sid, int depth) {
  const std::wstring& args = a.arguments;
  switch (kind) {
    case HostClass::none: return false;
    case HostClass::rundll32: parseRundll32(a, args, tokens); return true;
    case HostClass::regsvr32: parseRegsvr32(a, tokens); return true;
    case HostClass::mshta: parseMshta(a, args, tokens); return true;
    case HostClass::scriptHost: analyseScriptHost(a, tokens); return true;
    case HostClass::powerShell: parsePowerShell(a, args, tokens); return true;
    case HostClass::cmd: parseCmd(a, args, tokens, sid, depth); return true;
    case HostClass::python: parsePython(a, tokens); return true;
    case HostClass::java: parseJava(a, tokens); return true;
    case HostClass::node: parseNode(a, tokens); return true;
    case HostClass::msiexec: parseMsiexec(a, tokens); return true;
    case HostClass::conhost: return parseConhost(a, args, tokens, sid, depth);
    case HostClass::explorer: return parseExplorer(a, tokens);
    case HostClass::forfiles: parseForfiles(a, tokens, sid, depth); return true;
    case HostClass::bitsadmin: parseBitsadmin(a, tokens); return true;
    case HostClass::certutil: return parseCertutil(a, tokens);
    // The arguments are not looked at: starting a downloader is enough for the flag.
    case HostClass::downloader: a.flags |= codeInCommand; return true;
    case HostClass::hh: parseHh(a, tokens); return true;
    case HostClass::wmic: parseWmic(a, tokens, sid, depth); return true;
    case HostClass::schtasks: parseSchtasks(a, tokens, sid, depth); return true;
    case HostClass::start: parseStart(a, args, tokens, sid, depth); return true;
    case HostClass::pcalua: return parsePcalua(a, tokens);
    case HostClass::control: return parseControl(a, tokens);
    case HostClass::odbcconf: return parseOdbcconf(a, args, tokens);
    case HostClass::wsl: return parseWsl(a, tokens);
    case HostClass::scriptRuntime: parseScriptRuntime(a, tokens); return true;
  }
  return false;
}

// A program without a parser: when it is Windows' own, its first runnable file argument (also
// inside an option such as /x:C:\a\b.dll) is what it runs.
void analyseUnknownHost(CommandAnalysis& analysis, const Tokens& tokens) {
  for (const Argument& token : tokens) {
    std::wstring text = token.text;
    if (!text.empty() && (text[0] == L'/' || text[0] == L'-')) {
      const std::size_t separator = text.find_first_of(L":=");
      // In /x:C:\a\b.dll the separator is at index 2 and the drive colon at index 4, so the text
      // from index 3 on, C:\a\b.dll, is tested. An option without a drive path after its separator
      // stays whole.
      if (separator != std::wstring::npos && separator + 3 < text.size() && text[separator + 2] == L':') {
        text = text.substr(separator + 1);
      }
    }
    std::wstring resolved;
    // An argument that repeats the program's own path is passed over, or the program would be
    // reported as its own payload.
    if (!runnableFileArgument(text, resolved) || equalsNoCase(resolved, analysis.program)) continue;
    // The first runnable argument ends the search either way. For a program that fails this test
    // neither payload nor hostAnalysed is set.
    if (isTrustedInstallerFile(analysis.program)) {
      analysis.payload = resolved;
      analysis.flags |= hostAnalysed;
    }
    return;
  }
}

void addLocationFlags(CommandAnalysis& analysis, const std::wstring& path, const std::wstring& userSid) {
  if (path.empty()) return;
  // Remote paths leave before the attribute query, so no scan waits for another computer here.
  if (isRemotePath(path)) {
    analysis.flags |= remoteLocation;
    return;
  }
  if (isDrivePath(path)) {
    // A failed query counts as missing, and so does a folder, which cannot be run. A bare name
    // that was not resolved is no drive path and is not tested.
    const DWORD attributes = autostart::analysisPlatform().fileAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      analysis.flags |= missingFile;
    }
  }
  // Also reached for a missing file, so a path can get both flags.
  if (isUserWritable(path, userSid)) analysis.flags |= userWritable;
}

// Looks for & and | that are not inside quotes. For example a "b&c" gives false and a & b gives
// true.
bool hasChainOutsideQuotes(const std::wstring& text) {
  bool inQuotes = false;
  for (wchar_t c : text) {
    if (c == L'"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == L'&' || c == L'|')) {
      return true;
    }
  }
  return false;
}

// Points activeSearchNote of this thread at a note for the life of one variant call.
class ActiveNote {
 public:
  explicit ActiveNote(SearchNote& note) { activeSearchNote = &note; }
  // The pointer is set to null and not to an earlier note, so these objects must not be nested on
  // one thread. The note must also outlive this object.
  ~ActiveNote() { activeSearchNote = nullptr; }
  ActiveNote(const ActiveNote&) = delete;
  ActiveNote& operator=(const ActiveNote&) = delete;
};

}  // namespace

CommandAnalysis analyse(const std::wstring& command, const std::wstring& userSid) {
  try {
    const std::wstring trimmed = trimSpaceAndNul(command);
    if (trimmed.empty()) return CommandAnalysis{};
    // Expanded before the cache lookup, so a changed environment variable gives a new key and not
    // the old answer.
    const std::wstring expanded = userenv::expandFor(trimmed, userSid);
    // Only the monitor's scans keep answers; a search with a note of its own is always done anew.
    const bool cached = autostart::currentScanStep() != nullptr && activeSearchNote == nullptr;
    std::wstring key;
    if (cached) {
      // The line break keeps the two parts apart, so a user and a command cannot run together into
      // the key of another pair.
      key = toLower(userSid) + L'\n' + expanded;
      AnswerCache& cache = answerCache();
      std::lock_guard<std::mutex> lock(cache.mutex);
      const auto found = cache.answers.find(key);
      if (found != cache.answers.end() && found->second.stamp.freshFor(kAnsweredMaxAgeMs)) return found->second.analysis;
    }
    // The mutex is not held during the analysis, which may query files. Two threads can therefore
    // analyse the same command at once, and the later one stores its answer over the other.
    CommandAnalysis analysis = analyseHost(expanded, userSid, 0);
    // Added here and not in analyseHost, so that nested commands are not tested at every level:
    // only the outer program and the final payload count.
    addLocationFlags(analysis, analysis.program, userSid);
    addLocationFlags(analysis, analysis.payload, userSid);
    if (cached) {
      const autostart::CacheStamp stamp = autostart::CacheStamp::now();
      AnswerCache& cache = answerCache();
      std::lock_guard<std::mutex> lock(cache.mutex);
      // A full cache is emptied as a whole; the answers are rebuilt as later scans ask for them.
      if (cache.answers.size() >= kAnsweredLimit) cache.answers.clear();
      cache.answers[key] = Answered{analysis, stamp};
    }
    return analysis;
  } catch (...) {
    // No partial result survives a failure.
    return CommandAnalysis{};
  }
}

CommandAnalysis analyseHost(const std::wstring& command, const std::wstring& userSid, int depth) {
  CommandAnalysis analysis;
  const ProgramSplit split = splitProgram(command);
  analysis.arguments = split.arguments;
  analysis.program = resolveProgram(split.program);
  // Without a program there is nothing to classify; the arguments are still returned and no flag
  // is set.
  if (analysis.program.empty()) return analysis;

  const HostClass kind = hostClass(analysis);
  const Tokens tokens = splitArguments(analysis.arguments);
  if (dispatchToParser(analysis, kind, tokens, userSid, depth)) {
    analysis.flags |= hostAnalysed;
    // A URL counts as code only for a host that was analysed. For other programs an address among
    // the arguments sets no flag here.
    if (hasUrl(analysis.arguments)) analysis.flags |= codeInCommand;
  } else {
    analyseUnknownHost(analysis, tokens);
  }
  return analysis;
}

HostClass hostClass(const CommandAnalysis& analysis) {
  std::wstring name = toLower(fileNameOf(analysis.program));
  // Both extensions have four characters, so rundll32.exe becomes rundll32 and matches its row in
  // the table.
  if (endsWithFolded(name, L".exe") || endsWithFolded(name, L".com")) name.resize(name.size() - 4);
  for (const HostRow& row : kHostTable) {
    if (name == row.name) return row.hostClass;
  }
  // The prefix covers names with a suffix, such as pythonw or python3.11, which a comparison of
  // whole names would miss.
  if (name.rfind(L"python", 0) == 0) return HostClass::python;
  if (name.rfind(L"autoit3", 0) == 0 || name.rfind(L"autohotkey", 0) == 0) return HostClass::scriptRuntime;
  // The shell's built-in start command: only while no file of that name was found.
  if (name == L"start" && !analysis.program.empty() && analysis.program.find_first_of(L"\\/:") == std::wstring::npos) {
    return HostClass::start;
  }
  return HostClass::none;
}

bool hasUrl(const std::wstring& text) {
  const std::wstring lowered = lowerCasedCopy(text);
  return lowered.find(L"http://") != std::wstring::npos || lowered.find(L"https://") != std::wstring::npos ||
         lowered.find(L"ftp://") != std::wstring::npos;
}

std::wstring unwrapInnerCommand(const std::wstring& text) {
  const std::wstring trimmed = trimSpaceAndNul(text);
  if (trimmed.size() >= 2 && trimmed.front() == L'"' && trimmed.back() == L'"') {
    std::size_t quotes = 0;
    for (wchar_t c : trimmed) quotes += c == L'"' ? 1 : 0;
    // Exactly two quotes enclose the inner program itself, which splitProgram handles.
    if (quotes > 2) return trimmed.substr(1, trimmed.size() - 2);
  }
  return trimmed;
}

void analyseInnerCommand(CommandAnalysis& outer, const std::wstring& innerCommand, const std::wstring& userSid,
                         int depth) {
  const std::wstring inner = unwrapInnerCommand(innerCommand);
  if (inner.empty()) return;
  if (depth >= kMaxInnerDepth) {
    outer.flags |= codeInCommand;
    return;
  }
  const CommandAnalysis nested = analyseHost(inner, userSid, depth + 1);
  // Only these two bits pass outwards. hostAnalysed describes the inner program and must not mark
  // the outer one; it is used below only to choose the case.
  outer.flags |= nested.flags & (hiddenWindow | codeInCommand);
  if (hasChainOutsideQuotes(inner)) outer.flags |= codeInCommand;
  // The innermost payload wins: for cmd /c wscript C:\a\b.vbs it is the script and not wscript.
  // When a known inner host gave no payload, neither branch applies and the outer payload stays as
  // it was.
  if (!nested.payload.empty()) {
    outer.payload = nested.payload;
  } else if ((nested.flags & hostAnalysed) == 0) {
    // For cmd /c C:\a\run.bat the inner program has no parser and no payload of its own, so the
    // batch file itself becomes the payload.
    if (hasExtensionIn(nested.program, innerPayloadExtensions())) {
      outer.payload = nested.program;
    } else {
      outer.flags |= codeInCommand;  // a shell built-in, a program without payload extension, or text
    }
  }
}

CommandAnalysis analyseNoting(const std::wstring& command) {
  SearchNote note;
  note.probeAll = true;
  // With a note set, analyse bypasses the cache. It has to, because a stored answer would leave
  // note.ambiguous unfilled.
  ActiveNote active(note);
  CommandAnalysis analysis = analyse(command, std::wstring());
  if (note.ambiguous) analysis.flags |= userWritable;
  return analysis;
}

CommandAnalysis analyseInFolder(const std::wstring& command, const std::wstring& userSid,
                                const std::wstring& workingFolder) {
  try {
    SearchNote note;
    std::wstring folder = trimSpaceAndNul(workingFolder);
    // Expanded before the quotes and trailing slashes are removed, since a variable's value may
    // bring its own.
    folder = stripTrailingSlashes(trimAndUnquote(userenv::expandFor(folder, userSid)));
    for (wchar_t& c : folder) {
      if (c == L'/') c = L'\\';
    }
    // Only a drive path or one that begins with two backslashes can serve as a base. A relative
    // folder such as tools, or an empty one, falls back to System32.
    const bool usable = isDrivePath(folder) || (folder.size() > 2 && folder[0] == L'\\' && folder[1] == L'\\');
    note.workingFolder = usable ? folder : system32Folder();
    ActiveNote active(note);
    return analyse(command, userSid);
  } catch (...) {
    return CommandAnalysis{};
  }
}

}  // namespace corvantis::cmdline
