// The cell texts of the Autoruns list: the entry's name, publisher and signature state, VirusTotal
// verdict, place, program, user, state, detail and time.
#include <windows.h>

#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr std::uint32_t kSwitchedOff = 0x1;
constexpr std::uint32_t kMissingPath = 0x100;
constexpr std::uint32_t kRunning = 0x800;

// Waiting and queued results share one ellipsis, and a kind without a case of its own falls
// through to the dash.
std::wstring virusTotalCell(const VirusTotalResult& result) {
  switch (result.kind) {
    case VirusTotalResult::found: return result.text();
    case VirusTotalResult::pending:
    case VirusTotalResult::queued: return L"\u2026";
    case VirusTotalResult::notFound: return L"!";
    default: return L"\u2014";
  }
}

// A deleted entry never reads as switched on, whatever flags its backup kept.
std::wstring stateCell(const AutorunRow& row) {
  if (autorun_row::isDeletedOrBackup(row)) return L"Deleted";
  // Running is tested before switched off, so flags 0x801 read "Running". The "(auto)" mark is
  // looked at only once the switched-off flag is set.
  if (row.flags & kRunning) return L"Running";
  if (row.flags & kSwitchedOff) return (row.flags & AutorunRowFlag::switchedOffByUs) ? L"Off (auto)" : L"Off";
  return L"On";
}

}  // namespace

// The first test that holds decides: signed, path missing, program file known, publisher alone. A
// signed row without a publisher falls back to the signer's name, then to the plain word "Signed".
std::wstring autorunPublisherText(const AutorunRow& row) {
  if (row.flags & AutorunRowFlag::signedFile) {
    const std::wstring& who = !row.publisher.empty() ? row.publisher : row.signature.signer;
    return L"\u2713 " + (who.empty() ? std::wstring(L"Signed") : who);
  }
  // Deleted and backup rows skip this answer and go on to show what is known of their publisher or
  // signature.
  if ((row.flags & kMissingPath) && !autorun_row::isDeletedOrBackup(row)) return L"File not found";
  if (!row.programFile().empty()) {
    const std::wstring state = signatureStatusName(row.signature.status);
    if (row.publisher.empty()) return state;
    const std::wstring word = row.signature.status == SignatureStatus::Unsigned ? L"not signed" : toLower(state);
    // With publisher P and status Unsigned the cell reads "P  (not signed)"; other statuses put
    // their lower-cased name in the brackets.
    return row.publisher + L"  (" + word + L")";
  }
  return row.publisher.empty() ? L"\u2014" : row.publisher;
}

std::wstring autorunImageText(const AutorunRow& row) {
  // Payload C:\a\job.ps1 with image C:\b\host.exe gives "C:\a\job.ps1  via host.exe".
  if (!row.payload.empty()) return row.image.empty() ? row.payload : row.payload + L"  via " + fileNameOf(row.image);
  return row.image.empty() ? row.command : row.image;
}

std::wstring View::Impl::autorunCellText(int row, int column) const {
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (row < 0 || static_cast<std::size_t>(row) >= autorunRowsShown.size()) return {};
  const AutorunRow& r = autorunRowsShown[static_cast<std::size_t>(row)];
  switch (column) {
    case 1: return std::to_wstring(row + 1);
    case 3: return r.name.empty() ? fileNameOf(r.programFile()) : r.name;
    case 4: return autorunPublisherText(r);
    case 5: return virusTotalCell(r.virusTotal);
    case 6: return autorunLocationText(r, cachedCurrentUserSid());
    case 7: return autorunImageText(r);
    case 8: return r.user;
    case 9: return stateCell(r);
    case 10: return r.detail;
    case 11:
      if (!r.firstSeenText.empty()) return r.firstSeenText;
      // A stored text wins over the number; a zero time, or a deleted row without that text, ends
      // at the dash.
      if (r.firstSeen != 0 && !autorun_row::isDeletedOrBackup(r)) return formatDateTime(r.firstSeen);
      return L"\u2014";
    default: return {};
  }
}

}  // namespace corvantis
