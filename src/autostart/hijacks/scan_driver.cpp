// The hijack scan: one context, the users check, then every scanner in a fixed order.
#include <exception>
#include <new>

#include "autostart/hijacks/catalogue.h"
#include "autostart/hijacks/hijacks.h"
#include "autostart/hijacks/scanners.h"
#include "autostart/registry.h"
#include "autostart/scan_step.h"

namespace corvantis::autostart {

namespace {

// Marks every user-scope location unread when the list of signed-in users changed or cannot be read.
void checkUsers(Ctx& ctx) {
  // The context took its copy of the user list when it was built; a list that has changed since
  // then makes the user results doubtful as a whole.
  const LONG status = userenv::signedInUsersChanged(ctx.users);
  if (status == ERROR_SUCCESS) return;
  std::vector<std::wstring> prefixes;
  for (const HijackLocation& row : locationCatalogue()) {
    if ((row.flags & HijackLocationFlag::UserScope) == 0) continue;
    prefixes.push_back(entryKeyPrefix(Kind::Hijacks, row.tag));
    // A location with a 32-bit twin has two tags, X and X32, and both must be marked or the twin
    // would pass as read.
    if (row.flags & HijackLocationFlag::Has32BitTwin) {
      prefixes.push_back(entryKeyPrefix(Kind::Hijacks, std::wstring(row.tag) + L"32"));
    }
  }
  // The scope has to be in force before addProblem runs, since that is where the prefixes are
  // copied to unread.
  Ctx::LocationScope location(ctx, std::move(prefixes));
  ctx.addProblem(L"the list of signed-in users (HKEY_USERS)", windowsRefusedText(static_cast<std::uint32_t>(status)));
}

ScanResult runScan() {
  Ctx ctx;
  // Declared after ctx and so destroyed before it: the thread pointer is null again by the time
  // the context goes.
  CurrentScan current(ctx);
  // The scanners that mix both kinds of places read only what the step in force asks for.
  const bool machine = scanWantsMachine();
  if (machine) {
    checkUsers(ctx);
    for (const bool view32 : {false, true}) {
      scanImageFileOptions(ctx, view32);
      scanSilentExit(ctx, view32);
    }
    scanAccessibility(ctx);
    scanWinlogon(ctx);
  }
  scanUserValues(ctx);
  scanSessionManager(ctx);
  if (machine) {
    scanAppInit(ctx);
    scanLsa(ctx);
    scanPrintAndNetwork(ctx);
    scanWinsock(ctx);
    scanTerminalServer(ctx);
  }
  scanComUserShadow(ctx);
  scanAssociations(ctx);
  if (machine) {
    scanExplorer(ctx);
    const std::wstring machineBase = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    scanPolicyScripts(ctx, HKEY_LOCAL_MACHINE, machineBase, L"Startup", machineScope(false));
    scanPolicyScripts(ctx, HKEY_LOCAL_MACHINE, machineBase, L"Shutdown", machineScope(false));
  }
  for (const userenv::UserHive& user : ctx.users) {
    if (!scanWantsUser(user.sid)) continue;
    // The path starts with the SID under HKEY_USERS, so each user's own hive is read and not that
    // of the account the scan runs under.
    const std::wstring base = user.sid + L"\\Software\\Microsoft\\Windows\\CurrentVersion";
    scanPolicyScripts(ctx, HKEY_USERS, base, L"Logon", userScope(user));
    scanPolicyScripts(ctx, HKEY_USERS, base, L"Logoff", userScope(user));
  }
  scanStartFiles(ctx);
  if (machine) scanWmi(ctx);
  ScanResult result;
  if (scanLeavesUsersToSteps()) {
    // Every signed-in user is named here, whether or not this step read that user's places.
    for (const userenv::UserHive& user : ctx.users) result.userSteps.push_back(user.sid);
  }
  // The moves empty the context, so no scanner may run after this point.
  result.entries = std::move(ctx.entries);
  result.complete = ctx.complete;
  result.error = std::move(ctx.error);
  result.unread = std::move(ctx.unread);
  return result;
}

// The result carries no entries and no unread prefixes: what the scan had gathered went with its
// context when the exception left runScan.
ScanResult failedScan(const wchar_t* text) {
  ScanResult result;
  result.complete = false;
  result.error = text;
  return result;
}

}  // namespace

ScanResult scanHijacks() {
  try {
    return runScan();
  } catch (const std::bad_alloc&) {
    // Unwinding has already run the CurrentScan destructor if one was built; the reset makes sure
    // of the null pointer whatever point the exception came from.
    resetScanThreadState();
    return failedScan(L"The hijack scan ran out of memory.");
  } catch (...) {
    resetScanThreadState();
    return failedScan(L"The hijack scan stopped with an error; it is tried again at the next scan.");
  }
}

}  // namespace corvantis::autostart
