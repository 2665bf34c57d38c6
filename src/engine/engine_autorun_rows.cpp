// Building an autorun row from an autostart entry: what the row shows of the entry and of its
// program file, when its signature holds, who publishes it, whether it is the program's own or
// imitates Windows, which marks and actions it carries, and where its VirusTotal verdict comes from.
#include <unordered_set>

#include "autostart/autorun_rules.h"
#include "autostart/cmdline/locations.h"
#include "autostart/look_alike.h"
#include "autostart/registry.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/engine.h"

namespace corvantis {

namespace {

using EF = autostart::EntryFlag;
using F = AutorunRowFlag;

// Turns an autostart entry into a finished row and looks for a reason to accept the entry's
// program. makeAutorunRow depends on its order: file facts give hash and signature, the host may
// overrule the signature, and publisher, flags, marks and the VirusTotal state build on the
// outcome. autorunOriginText works from such a row and follows the program back to a listed or
// allowed origin. The row id functions share the id map and counter with onKindReport, which calls
// them under rowsMutex.
const std::wstring& windowsFolder() {
  static const std::wstring folder = systemWindowsDirectory();
  return folder;
}

// Applied with AND, so it can only take actions away: 0x7F becomes 0x52, and an action the entry
// did not offer stays unavailable.
constexpr std::uint32_t kOwnAllowed = 0x52;  // Enable, Run, Automatic start

}  // namespace

std::uint64_t Engine::rowIdFor(const std::wstring& key) {
  // The counter moves only when the key is new. With nextRowId at 7, a new key gets 7 and the next
  // new one 8, while a known key keeps its number.
  const auto [it, fresh] = autorunRowIds.try_emplace(key, nextRowId);
  if (fresh) ++nextRowId;
  return it->second;
}

// Must run after autorunRowList has been replaced, since ids missing from the list are dropped. An
// entry that comes back later gets a new id, because the counter does not go back.
void Engine::forgetGoneRowIds() {
  std::unordered_set<std::uint64_t> listed;
  listed.reserve(autorunRowList.size());
  for (const AutorunRow& row : autorunRowList) listed.insert(row.id);
  std::erase_if(autorunRowIds, [&listed](const auto& item) { return listed.count(item.second) == 0; });
}

// When skip comes back true the program is on the Ignore list and the row is only partly filled,
// so the caller must drop it. previous may be null; it serves only to carry over a VirusTotal
// result.
AutorunRow Engine::makeAutorunRow(const autostart::Entry& entry, std::uint64_t firstSeen, const AutorunRow* previous,
                                  bool& skip) {
  skip = false;
  AutorunRow row = autostart::rowOfEntry(entry);
  row.firstSeen = firstSeen;
  row.firstSeenText = formatLocalTime(firstSeen);
  if (firstSeen != 0) row.flags |= F::newEntry;

  const std::wstring& program = row.programFile();
  const bool remote = (entry.flags & EF::remote) != 0 || cmdline::isRemotePath(program);
  // Remote and missing files are not opened. Their rows keep an empty hash and so get no
  // signature, no VirusTotal request and no company name of their own.
  const bool looked = !program.empty() && !remote && (entry.flags & EF::missingFile) == 0;
  if (looked) {
    const FileVerdict facts = fileFacts(program);
    if (facts.hashes.valid) {
      const std::optional<ListKind> listed = rules.find(facts.hashes.sha256);
      if (listed == ListKind::Ignore) {
        skip = true;
        return row;
      }
      if (listed == ListKind::Trust) row.flags |= F::trusted;
      row.sha256 = facts.hashes.sha256;
      row.size = facts.hashes.size;
      row.signature = facts.signature;
    }
  }
  bool isSigned = row.signature.status == SignatureStatus::Signed;

  // A host program that runs a separate payload: both signatures must hold.
  const bool hostExists = !row.payload.empty() && !row.image.empty() && !equalsNoCase(row.payload, row.image);
  bool hostRemote = false;
  bool hostMicrosoft = false;
  bool showsHost = false;
  if (hostExists) {
    hostRemote = cmdline::isRemotePath(row.image);
    // Stays at its default when the host is remote or could not be hashed, so an unread host does
    // not count as signed.
    SignatureInfo host;
    if (!hostRemote) {
      const FileVerdict hostFacts = fileFacts(row.image);
      if (hostFacts.hashes.valid) host = hostFacts.signature;
    }
    hostMicrosoft = host.status == SignatureStatus::Signed && autostart::isMicrosoftFile(host.signer);
    // A signed payload does not make up for its host: if the host's signature does not hold, the
    // row counts as unsigned and shows the host's signature instead. An unsigned payload keeps its
    // own.
    if (isSigned && !autostart::signatureHolds(row.signature.status, true, host.status)) {
      isSigned = false;
      row.signature = host;
      showsHost = true;
    }
  }
  if (isSigned) row.flags |= F::signedFile;

  const bool plain = (entry.flags & EF::codeInCommand) == 0 &&
                     !((entry.flags & EF::hostAnalysed) != 0 && row.payload.empty());
  // These places withhold the Microsoft flag even from a file that Microsoft signed, since the
  // flag would suggest that the entry is harmless.
  const bool alwaysWarns = row.kind == autostart::Kind::Hijacks && autostart::hijackLocationAlwaysWarns(row.source);
  // The signature covers the file, not what it is told to do. A Microsoft-signed host given code
  // in its command, or analysed without a payload being found, keeps the signed flag but not this
  // one.
  const bool microsoft = isSigned && plain && !alwaysWarns && autostart::isMicrosoftFile(row.signature.signer);
  if (microsoft) row.flags |= F::microsoft;

  row.publisher = row.signature.signer;
  if (showsHost) {
    // The publisher has to describe the same file as the signature shown, so here the host's
    // version details are read and not the payload's.
    if (!hostRemote) {
      const std::wstring company = fileCompanyName(row.image);
      if (!company.empty()) row.publisher = company;
    }
  } else if (looked && (row.publisher.empty() || autostart::isMicrosoftThirdPartySigner(row.publisher))) {
    const std::wstring company = fileCompanyName(program);
    if (!company.empty()) row.publisher = company;
  }

  // The file names are compared first, so the full path key is built only for a program with the
  // same name.
  const std::wstring& own = ownProgramKey();
  const bool ownProgram = looked && !own.empty() && equalsNoCase(fileNameOf(program), fileNameOf(own)) &&
                          pathKey(program) == own;
  if (ownProgram || (row.kind == autostart::Kind::Services && equalsNoCase(row.key, L"Corvantis"))) row.flags |= F::own;

  // Entry and host are tested separately. The host is passed without names, because the entry's
  // name and key say nothing about the host file.
  if (autostart::looksLikeWindowsProgram(row.name, row.key, remote ? std::wstring() : program, microsoft,
                                         windowsFolder()) ||
      (hostExists && !hostRemote &&
       autostart::looksLikeWindowsProgram(std::wstring(), std::wstring(), row.image, hostMicrosoft, windowsFolder()))) {
    row.flags |= F::imitation;
  }

  row.allowed = autostart::allowedActions(entry);
  // Needs the own flag set above; the marks on the next line likewise need the hash already in the
  // row.
  if (row.flags & F::own) row.allowed &= kOwnAllowed;
  row.flags |= markBitsFor(autostart::identityKey(entry), row.sha256, (entry.flags & EF::disabled) != 0);

  const std::shared_ptr<const Settings> settings = config.current();
  // Sources are tried in order: no key or hash means no result, then the cache, then the previous
  // row if its hash is the same. Only an unsigned file left without an answer becomes pending,
  // which onKindReport turns into a request.
  if (settings->virusTotalKey.empty() || row.sha256.empty()) {
    row.virusTotal = VirusTotalResult();
  } else if (VirusTotalResult cached; cachedVtResult(row.sha256, cached)) {
    row.virusTotal = cached;
  } else if (previous != nullptr && previous->sha256 == row.sha256 && previous->virusTotal.kind != VirusTotalResult::none) {
    row.virusTotal = previous->virusTotal;
  } else {
    row.virusTotal = VirusTotalResult();
    row.virusTotal.kind = isSigned ? VirusTotalResult::none : VirusTotalResult::pending;
  }
  return row;
}

// Returns a phrase for the log line, or an empty string when no accepted origin is found. Callers
// also decide by it: a non-empty text leaves the entry on and raises no card.
std::wstring Engine::autorunOriginText(const AutorunRow& row) {
  if (!row.sha256.empty() && rules.find(row.sha256) == ListKind::Trust) return L" (its program is on the Trust list)";
  const std::wstring& program = row.programFile();
  if (program.empty() || (row.flags & (EF::remote | EF::missingFile)) != 0 || cmdline::isRemotePath(program)) {
    return std::wstring();
  }
  const std::wstring programKey = pathKey(program);
  const std::wstring allowed = allowedByText(programKey, row.sha256);
  if (!allowed.empty()) return L" (its program ran allowed by " + escapeControls(allowed) + L")";
  ProgramWriter writer;
  // The order of the tests matters: whoWrote may be unset, and writer is filled only by a
  // successful call.
  if (!whoWrote || !whoWrote(program, writer) || writer.path.empty() || cmdline::isRemotePath(writer.path)) {
    return std::wstring();
  }
  const std::wstring writerKey = pathKey(writer.path);
  // A program that wrote its own file tells nothing new, as its own trust and allowance were
  // checked above.
  if (writerKey == programKey) return std::wstring();
  // Names of programs go into log lines: escaped, so that none can break a line.
  const std::wstring writerName = escapeControls(writer.name.empty() ? fileNameOf(writer.path) : writer.name);
  // The writer is judged by its file as it is now, and without valid hashes it is not accepted as
  // an origin.
  const FileVerdict facts = fileFacts(writer.path);
  if (!facts.hashes.valid) return std::wstring();
  if (rules.find(facts.hashes.sha256) == ListKind::Trust) {
    return L" (written by " + writerName + L", which is on the Trust list)";
  }
  const std::wstring writerAllowed = allowedByText(writerKey, facts.hashes.sha256);
  if (writerAllowed.empty()) return std::wstring();
  return L" (written by " + writerName + L", which ran allowed by " + escapeControls(writerAllowed) + L")";
}

}  // namespace corvantis
