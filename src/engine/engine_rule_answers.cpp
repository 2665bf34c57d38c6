// Answers that decide about a program beyond this one run: the Trust, Suspend and Ignore lists,
// taking it off every list, and allowing or ignoring it for the rest of the run. The lists and the
// session sets belong to the rule store; every rule store call runs with no engine lock held (the
// store saves rules.tsv and may hash the file), and its change hook has the host re-evaluate the
// rows still held (reapplyRules).
#include "core/hashing.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/engine.h"

namespace corvantis {

namespace {

// The hashes the check took of the row's file; valid exactly when it has a SHA-256.
FileHashes hashesOf(const ProcessRow& row) {
  FileHashes hashes;
  hashes.sha256 = row.sha256;
  hashes.md5 = row.md5;
  hashes.size = row.size;
  hashes.valid = !row.sha256.empty();
  return hashes;
}

}  // namespace

void Engine::removeUnfrozenRowsOf(const std::wstring& sha256) {
  rows.removeIf([&](const ProcessRow& row) { return !row.frozen && row.sha256 == sha256; });
}

void Engine::trust(std::uint64_t rowId) {
  const std::optional<ProcessRow> answered = rowCopy(rowId);
  if (!answered) return;
  const std::wstring& path = answered->path;
  const FileHashes hashes = hashesOf(*answered);

  // Only the file that was checked may be trusted: a file replaced since then is not.
  bool changed = false;
  if (hashes.valid && !path.empty()) {
    FileHashes present = hashFileAtPath(path);
    changed = present.valid && present.sha256 != hashes.sha256;
  }
  bool added = false;
  if (!path.empty() && !changed) {
    added = rules.add(ListKind::Trust, path, hashes.valid ? &hashes : nullptr, parentText(*answered));
  }

  bool found = false;
  changeRows([&](RowWork& work) {
    if (ActivityRows::Edit row = rows.edit(rowId)) {
      found = true;
      resumeRow(*row, work);
      if (added) {
        row->status = ProcessStatus::Trusted;
        row->reason = L"Trusted by you";
      } else {
        if (!row->exited) row->status = ProcessStatus::Allowed;
        row->reason = changed ? L"Allowed once: not trusted, its file has changed since it was checked"
                              : L"Allowed once: could not be added to the trust list";
      }
    }
  });
  if (found) answerDone();
  releaseWatchedProgram(rowId);

  const std::wstring tag = fileTag(path);
  if (added && hashes.valid) {
    logGood(tag + L" added to the trust list");
  } else if (added) {
    logGood(tag + L" added to the trust list as its file is now (it could not be read when it was checked)");
  } else if (changed) {
    logError(tag + L" was not trusted: the file at " + path +
             L" has changed since it was checked (another SHA-256), and only the file that was checked could be. "
             L"It runs this time only; the new file is checked at its next start.");
  } else {
    logError(tag + L" could not be trusted: " +
             (hashes.valid ? L"rules.tsv cannot be changed" : L"its file cannot be read") +
             L". It runs this time only; its next start is checked again.");
  }
}

void Engine::trustAndReleaseCopies(std::uint64_t rowId) {
  std::vector<std::uint64_t> copies;
  const ActingSession reach = currentActingSession();
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (std::uint64_t id : sameProgramRows(rows, rowId)) {
      // A standard user's answer releases the copies of its own session only.
      const ProcessRow* copy = findRow(id);
      if (copy != nullptr && reach.reaches(*copy)) copies.push_back(id);
    }
  }
  trust(rowId);
  for (std::uint64_t id : copies) {
    if (id != rowId) allowOnce(id);
  }
}

void Engine::addToSuspendList(std::uint64_t rowId) {
  const std::optional<ProcessRow> answered = rowCopy(rowId);
  if (answered) answerDone();
  if (answered && !answered->path.empty() &&
      rules.add(ListKind::Suspend, answered->path, nullptr, parentText(*answered))) {
    logAtLevel3(fileTag(answered->path) + L" added to the suspend list");
  }
  // The process is held whether or not the rule was taken.
  suspend(rowId);
}

void Engine::neutral(std::uint64_t rowId) {
  std::wstring path;
  std::wstring sha256;
  bool found = false;
  changeRows([&](RowWork& work) {
    ActivityRows::Edit row = rows.edit(rowId);
    if (!row) return;
    found = true;
    resumeRow(*row, work);
    if (!row->exited) row->status = ProcessStatus::Flagged;
    row->reason = L"Neutral";
    path = row->path;
    sha256 = row->sha256;
  });
  if (!found) return;
  answerDone();
  if (!sha256.empty()) rules.forgetSession(sha256);
  if (!path.empty()) {
    rules.remove(path);
    logInfo(fileTag(path) + L" removed from every list");
  }
}

void Engine::allowForSession(std::uint64_t rowId) {
  std::vector<std::uint64_t> copies;
  std::wstring sha256;
  std::wstring name;
  {
    std::lock_guard<std::mutex> lock(rowsMutex);
    const ProcessRow* row = findRow(rowId);
    if (row == nullptr) return;
    copies = sameProgramRows(rows, rowId);
    sha256 = row->sha256;
    name = row->name;
  }
  for (std::uint64_t id : copies) allowOnce(id);
  if (!sha256.empty()) {
    rules.allowForSession(sha256);
    logInfo(L"[" + name + L"] allowed for this session");
  }
}

void Engine::ignoreForSession(std::uint64_t rowId) {
  const std::optional<ProcessRow> answered = resumeRowById(rowId);
  if (!answered) return;
  answerDone();
  const std::wstring& sha256 = answered->sha256;
  if (sha256.empty()) return;
  rules.allowForSession(sha256);
  {
    // A row whose resume failed stays frozen and listed, so it can be answered again.
    std::lock_guard<std::mutex> lock(rowsMutex);
    removeUnfrozenRowsOf(sha256);
  }
  logInfo(L"[" + answered->name + L"] ignored for this session");
  notifyChanged();
}

void Engine::ignorePermanently(std::uint64_t rowId) {
  const std::optional<ProcessRow> held = rowCopy(rowId);
  if (!held) return;
  const std::wstring& path = held->path;
  // The rule is tried before the process is let go: a refused rule leaves it held and listed, so
  // the user can answer it again, instead of letting it run while the list says otherwise.
  if (!path.empty() && !rules.add(ListKind::Ignore, path, nullptr, parentText(*held))) {
    logError(fileTag(path) +
             L" could not be put on the ignore list: its file cannot be read or rules.tsv cannot be changed. "
             L"It stays as it was; answer it again.");
    return;
  }
  const std::optional<ProcessRow> answered = resumeRowById(rowId);
  if (!answered) return;
  answerDone();
  if (path.empty()) return;
  const std::wstring& sha256 = answered->sha256;
  if (!sha256.empty()) {
    std::lock_guard<std::mutex> lock(rowsMutex);
    removeUnfrozenRowsOf(sha256);
  }
  logInfo(fileTag(path) + L" ignored permanently");
  notifyChanged();
}

}  // namespace corvantis
