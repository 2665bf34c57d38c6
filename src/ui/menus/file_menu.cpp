// The Files page's context menu: open the file's folder, the writer's or the archived copy, look it
// up on VirusTotal, copy its facts, put it on the trust or suspend list, or stop recording or
// archiving its folder. No file is hashed on the UI thread: without a known hash a worker does it.
#include <windows.h>

#include "config/rule_store.h"
#include "core/paths.h"
#include "core/shell.h"
#include "core/text.h"
#include "engine/archive_store.h"
#include "ui/menus/menu_targets.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

// Builds and runs the context menu for one recorded file event, the one in the first selected row.
// fileMenu copies the event, fills a MenuTargets for the shared Open and Copy submenus, and sends
// the choice to addFileRule, excludeFolder or the shared handlers. Ids 1 to 6 belong to this menu,
// 200 and up to the shared pieces. An event with a SHA-256 becomes a rule at once, any other on a
// worker. localFileExists asks the disk only about paths that isLocalDrivePath accepts; others
// count as missing.
bool localFileExists(const std::wstring& path) {
  return isLocalDrivePath(path) && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Runs on the UI thread and on workers alike, so it touches nothing but the log. A kind other than
// Trust is worded as the suspend list, which fits because fileMenu passes only Trust or Suspend.
void reportRuleAdd(ListKind kind, const std::wstring& fileName, bool added) {
  if (!added) {
    Log::instance().write(Level::Warning, L"[" + fileName +
                                              L"] cannot be added: the file cannot be read, or the rules could not be "
                                              L"changed");
  } else if (kind == ListKind::Trust) {
    Log::instance().write(Level::Success, L"[" + fileName + L"] added to the trust list");
  } else {
    Log::instance().write(Level::Action, L"[" + fileName + L"] added to the suspend list");
  }
}

void View::Impl::addFileRule(ListKind kind, const FileEvent& event) {
  const std::wstring fileName = fileNameOf(event.path);
  if (isSha256Hex(event.sha256)) {
    // The hashes come from the event and not from hashFile, so valid has to be set by hand.
    FileHashes hashes;
    hashes.sha256 = event.sha256;
    hashes.md5 = event.md5;
    hashes.size = event.size;
    hashes.valid = true;
    reportRuleAdd(kind, fileName, rules->add(kind, event.path, &hashes, event.processPath));
    return;
  }
  // Fetched before the worker starts. Without the callback the job stays default-made, and an
  // empty add tells the worker to use the store itself.
  RuleJob job = callbacks.ruleJob ? callbacks.ruleJob() : RuleJob();
  RuleStore* store = rules;
  // Only copies and the store pointer go along: event lives in fileMenu's frame, which can be gone
  // while the worker still runs.
  startWorker([store, job = std::move(job), kind, path = event.path, note = event.processPath,
               fileName](std::stop_token stop) {
    if (!job.add) {
      // Standalone: the rule store hashes the file on this thread.
      reportRuleAdd(kind, fileName, store->add(kind, path, nullptr, note));
      return;
    }
    std::wstring message;
    // 1 or more means added, 0 refused, and below 0 no outcome, with the reason in message if
    // there is one.
    const int result = job.add(kind, path, note, message, stop);
    if (result >= 1) {
      // Reload before notifying, so that whoever listens to onChanged finds the new rule in the
      // store. Both calls run on this worker thread.
      store->load();
      if (store->onChanged) store->onChanged();
      reportRuleAdd(kind, fileName, true);
    } else if (result == 0) {
      reportRuleAdd(kind, fileName, false);
    } else if (!stop.stop_requested()) {
      Log::instance().write(Level::Warning, L"[" + fileName + L"] not added: " +
                                                (message.empty() ? std::wstring(L"the Corvantis service did not answer")
                                                                 : message));
    }
  });
}

void View::Impl::excludeFolder(bool archiveOnly, const std::wstring& folder) {
  std::vector<std::wstring>& list = archiveOnly ? config->settings.notArchived : config->settings.excluded;
  list.push_back(folder + L"\\");
  // A failed save reloads the settings from the file and reports itself.
  if (!saveSettings(false)) return;
  if (callbacks.filesSettingsChanged) callbacks.filesSettingsChanged();
  Log::instance().write(Level::Info, (archiveOnly ? L"Files: still recording, no longer archiving "
                                                  : L"Files: no longer recording ") +
                                         folder);
}

void View::Impl::fileMenu(POINT at) {
  const std::vector<int> selected = selectedRows(962);
  if (selected.empty() || static_cast<std::size_t>(selected.front()) >= fileEventsShown.size()) return;
  // A copy, so the command acts on this event even if the shown rows change while the menu is
  // open.
  const FileEvent event = fileEventsShown[selected.front()];
  const bool exists = localFileExists(event.path);
  const std::wstring folder = folderOf(event.path);
  const std::wstring folderName = fileNameOf(folder);

  MenuTargets targets;
  targets.subjectLabel = L"File";
  targets.relatedLabel = L"Process";
  targets.name = fileNameOf(event.path);
  // Once the file is gone, Open falls back to its folder, and the Path row of Copy then gives the
  // folder too.
  targets.path = exists ? event.path : folder;
  targets.relatedName = event.process;
  targets.relatedPath = event.processPath;
  // A pid of 0 becomes empty text, which greys the PID row instead of offering 0.
  targets.pid = event.pid ? std::to_wstring(event.pid) : L"";
  targets.size = event.kind == FileChangeKind::Deleted ? L"" : formatSize(event.size);
  // The signature the Files list shows for the event.
  targets.verification = event.signature.signer;
  targets.sha256 = event.sha256;
  targets.md5 = event.md5;

  const MenuHandle popup(CreatePopupMenu());
  HMENU menu = popup.get();
  if (!menu) return;
  appendOpenMenu(menu, targets);
  if (!event.archivedCopy.empty()) {
    AppendMenuW(menu, MF_STRING | (localFileExists(event.archivedCopy) ? 0 : MF_GRAYED), 5, L"Open archived copy");
    setMenuIcon(menu, 5, L"shell32.dll", 4, false);
  }
  AppendMenuW(menu, MF_STRING | (canLookUpOnVirusTotal(event.sha256, event.path) ? 0 : MF_GRAYED), 1,
              L"Check on VirusTotal");
  setMenuIcon(menu, 1, L"shell32.dll", 13, false);
  appendCopyMenu(menu, targets);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (exists ? 0 : MF_GRAYED), 2, L"Trust this file (add to trust list)");
  AppendMenuW(menu, MF_STRING | (exists ? 0 : MF_GRAYED), 3, L"Always suspend this file (add to suspend list)");
  setMenuBitmap(menu, 2, 2);
  setMenuBitmap(menu, 3, 1);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, 4, (L"Don't record this folder (" + folderName + L")").c_str());
  setMenuIcon(menu, 4, L"imageres.dll", 207, false);
  // Offered only while archiving is on and no excluded folder covers the file yet.
  if (config->settings.archiveFiles &&
      !Archive::isExcluded(Archive::excludedFolders(config->settings), toLower(event.path))) {
    AppendMenuW(menu, MF_STRING, 6, (L"Don't archive this folder (" + folderName + L")").c_str());
    setMenuIcon(menu, 6, L"imageres.dll", 207, false);
  }
  // Ids outside 1 to 6 end in runMenuCommand, which does nothing for an id it does not know.
  const UINT command = showMenu(menu, at);
  switch (command) {
    case 1: lookUpOnVirusTotal(event.sha256, event.path); break;
    case 2: addFileRule(ListKind::Trust, event); break;
    case 3: addFileRule(ListKind::Suspend, event); break;
    case 4: excludeFolder(false, folder); break;
    case 5: openFolderAndSelect(event.archivedCopy); break;
    case 6: excludeFolder(true, folder); break;
    default: runMenuCommand(command, targets); break;
  }
}

}  // namespace corvantis
