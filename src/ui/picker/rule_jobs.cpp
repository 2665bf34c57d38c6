// Background rule jobs and the window's worker threads: adding many rules runs off the UI thread,
// in batches, with one log line for the whole job.
#include <windows.h>


#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

// Runs jobs on worker threads that the window owns, above all the adding of many rules.
// startWorker keeps two vectors in step, the threads and a done flag for each, and drops finished
// pairs before it starts another. addRulesInBackground hands its loop to startWorker and adds
// through the rule job's addMany when there is one, otherwise through the rule store.
// addFolderPrograms settles the list and the files; in folder mode it runs twice, first to start
// the search, then to add what was found. stopWorkers asks all workers to stop before it waits for
// the first, so they wind down side by side.
void View::Impl::startWorker(std::function<void(std::stop_token)> job) {
  // Finished workers are joined (at once: their threads have ended) and dropped.
  for (std::size_t i = workers.size(); i-- > 0;) {
    if (i < workerDone.size() && workerDone[i]->load()) {
      // Going from the back keeps the indexes still to be visited valid after an erase.
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      workerDone.erase(workerDone.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers.emplace_back([job = std::move(job), done](std::stop_token stop) {
    job(stop);
    // Set last, so joining a worker that is marked as done takes no time worth noting.
    done->exchange(true);
  });
  workerDone.push_back(std::move(done));
}

void View::Impl::addRulesInBackground(ListKind kind, std::vector<std::wstring> paths, bool tree, std::wstring what) {
  if (paths.empty()) return;
  // Fetched on the calling thread and moved into the job, so the worker does not go back to the
  // window's callbacks for it.
  RuleJob ruleJob = callbacks.ruleJob ? callbacks.ruleJob() : RuleJob();
  RuleStore* store = rules;
  startWorker([store, ruleJob = std::move(ruleJob), kind, paths = std::move(paths), tree,
               what = std::move(what)](std::stop_token stop) {
    std::wstring target = L"the " + toLower(RuleStore::listName(kind));
    if (tree && kind == ListKind::Trust) target += L" with its whole tree";
    if (!what.empty()) target += L" (" + what + L")";
    std::size_t handled = 0;
    int added = 0;
    std::wstring reason;
    // 120 paths go as batches of 50, 50 and 20, and a stop request is honoured between them.
    for (std::size_t start = 0; start < paths.size(); start += 50) {
      if (stop.stop_requested()) break;
      const std::vector<std::wstring> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                            paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), start + 50)));
      std::vector<bool> flags;
      int batchAdded = 0;
      bool failed = false;
      if (ruleJob.addMany) {
        std::wstring error;
        batchAdded = ruleJob.addMany(kind, batch, tree, flags, error, stop);
        if (batchAdded < 0) {
          failed = true;
          // A negative result means failure, yet part of the batch may have gone in; the flags
          // tell how many, which keeps the total right.
          batchAdded = static_cast<int>(std::count(flags.begin(), flags.end(), true));
          // After a stop request the reason stays empty, so the job ends with the "Stopped" line
          // and not with a failure.
          if (!stop.stop_requested()) reason = error.empty() ? L"the Corvantis service did not answer" : error;
        }
        if (batchAdded > 0) {
          // These rules were added through the callback and not through this store, so the store
          // is reloaded before its listeners are told.
          store->load();
          if (store->onChanged) store->onChanged();
        }
      } else {
        batchAdded = store->addMany(kind, batch, tree, &flags);
      }
      added += batchAdded;
      if (failed) break;
      if (paths.size() <= 10) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          if (i < flags.size() && flags[i]) {
            Log::instance().write(Level::Success, L"[" + fileNameOf(batch[i]) + L"] added to " + target);
          } else {
            Log::instance().write(Level::Warning, L"[" + fileNameOf(batch[i]) +
                                                      L"] cannot be added: the file cannot be read, or the rules could "
                                                      L"not be changed");
          }
        }
      }
      // A failed batch has left the loop above, so handled stays below paths.size() for it.
      handled += batch.size();
    }
    const std::wstring counts = std::to_wstring(added) + L" of " + std::to_wstring(paths.size());
    // The message adds its own full stop.
    if (!reason.empty() && reason.back() == L'.') reason.pop_back();
    if (!reason.empty()) {
      Log::instance().write(Level::Warning, L"Rules not added: " + reason + L". " + counts + L" file(s) added to " +
                                                target + L"; the rest were not sent.");
    } else if (handled < paths.size()) {
      Log::instance().write(Level::Warning, L"Stopped adding rules: " + counts + L" added to " + target);
    } else if (paths.size() > 10) {
      // A job that added fewer than it was given is a warning, not a success.
      Log::instance().write(static_cast<std::size_t>(added) < paths.size() ? Level::Warning : Level::Success,
                            L"Added " + counts + L" file(s) to " + target);
    }
  });
}

void View::Impl::addFolderPrograms(bool folderMode) {
  std::optional<ListKind> kind;
  const bool secondStep = folderMode && !folderSearchPaths.empty();
  if (secondStep) {
    kind = folderSearchKind;
  } else {
    kind = rulesListFilter();
    // No list chosen in the filter: ask under the button pressed.
    if (!kind) kind = addToListMenu(folderMode ? 506 : 505);
    if (!kind) return;
  }
  std::vector<std::wstring> paths;
  if (secondStep) {
    paths = std::move(folderSearchPaths);
    folderSearchPaths.clear();
  } else if (folderMode) {
    const std::wstring folder = pickFolder(L"Add every program in a folder");
    if (!folder.empty()) startFolderSearch(*kind, folder);
    return;  // the rules are added when the user accepts what the search found
  } else {
    paths = pickProgramFiles(L"Programs (*.exe)\0*.exe\0All chosen (*.*)\0*.*\0");
  }
  addRulesInBackground(*kind, std::move(paths), false, L"");
}

void View::Impl::stopWorkers() {
  for (auto& worker : workers) worker.request_stop();
  workers.clear();  // joins
  workerDone.clear();
}

}  // namespace corvantis
