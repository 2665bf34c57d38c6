// The Rules page rows: each rule with what the window can learn of its program file (size, running
// copies, parent, VirusTotal result, signature), and the file-state job that checks files in the
// background so the UI thread never hashes, and never touches a file off the local drives.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/paths.h"
#include "core/text.h"
#include "engine/process_control.h"
#include "ui/view_impl.h"

namespace corvantis {

namespace {

constexpr UINT kFileStatesReady = WM_APP + 42;

// What the file-state job learned about one path.
struct FileState {
  bool exists = false;
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  std::uint64_t storedAt = 0;  // GetTickCount64
  SignatureStatus status = SignatureStatus::Pending;
  bool hasStatus = false;  // false: the rule store's verdict cache answers
};

struct FileStateCache {
  std::mutex mutex;
  std::map<std::wstring, FileState> entries;  // by path key
};

FileStateCache& fileStates() {
  static FileStateCache cache;
  return cache;
}

void storeFileState(const std::wstring& key, FileState state) {
  FileStateCache& cache = fileStates();
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() > 4096) cache.entries.clear();
  state.storedAt = GetTickCount64();
  cache.entries[key] = std::move(state);
}

std::optional<FileState> cachedFileState(const std::wstring& key) {
  FileStateCache& cache = fileStates();
  std::lock_guard lock(cache.mutex);
  auto found = cache.entries.find(key);
  if (found == cache.entries.end()) return std::nullopt;
  // A failed check is tried again after a minute.
  if (found->second.hasStatus && found->second.status == SignatureStatus::Error &&
      GetTickCount64() - found->second.storedAt > 59999) {
    return std::nullopt;
  }
  return found->second;
}

void fileStateJob(RuleStore* store, HWND window, std::vector<std::wstring> paths,
                  std::shared_ptr<std::atomic<bool>> busy) {
  for (const std::wstring& path : paths) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring key = pathKey(path);
    FileState state;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      storeFileState(key, state);  // missing: remembered so a share that is gone is not asked again at once
      continue;
    }
    state.exists = true;
    state.size = fileSizeOf(data);
    state.lastWrite = lastWriteTimeOf(data);
    const FileVerdict verdict = store->classifyFile(path, key);
    if (!verdict.hashes.valid) {
      state.hasStatus = true;
      state.status = SignatureStatus::Error;
    } else if (verdict.signature.status == SignatureStatus::Error || !verdict.fileId.usnValid) {
      state.hasStatus = true;
      state.status = verdict.signature.status;
    }
    storeFileState(key, state);
  }
  busy->store(false);
  PostMessageW(window, kFileStatesReady, 0, 0);
}

}  // namespace

std::wstring View::Impl::ruleRowKey(const RuleRow& row) {
  return std::to_wstring(static_cast<int>(row.kind)) + L"|" + toLower(row.path);
}

void View::Impl::addKnownPath(const std::wstring& path) {
  if (path.empty()) return;
  const std::wstring name = toLower(fileNameOf(path));
  knownProgramPaths[name] = path;
  rebuildProgramPaths[name] = path;
}

std::wstring View::Impl::resolveProgramPath(const std::wstring& name, bool& guessed) {
  guessed = false;
  const std::wstring lower = toLower(name);
  // What this rebuild learned (the rules' own paths, the images of their running copies) comes
  // first, then the process rows' paths (the newest row's), then what earlier rebuilds learned. The
  // rows are read for it only when a name is looked up: a long list costs a rebuild nothing else.
  if (auto found = rebuildProgramPaths.find(lower); found != rebuildProgramPaths.end()) return found->second;
  if (!rowProgramPathsRead) {
    rowProgramPathsRead = true;
    processRowsShown.forEachKept([&](const ProcessRow& row) {
      for (const std::wstring* path : {&row.path, &row.parentPath}) {
        if (!path->empty()) knownProgramPaths[toLower(fileNameOf(*path))] = *path;
      }
    });
  }
  if (auto found = knownProgramPaths.find(lower); found != knownProgramPaths.end()) return found->second;
  std::vector<ProcessSnapshot::Entry> snapshot;
  ProcessSnapshot::take(snapshot);
  for (const ProcessSnapshot::Entry& entry : snapshot) {
    if (toLower(entry.name) != lower) continue;
    const std::wstring image = processImagePath(entry.pid);
    if (!image.empty()) {
      addKnownPath(image);
      return image;
    }
  }
  // Only the fixed system folders are searched (never the current folder or PATH), and a miss is
  // remembered: this runs on the UI thread at every rebuild.
  if (unresolvedProgramNames.count(lower) || name.find_first_of(L"\\/:") != std::wstring::npos) return {};
  wchar_t system[MAX_PATH] = {}, windows[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring folders = std::wstring(system) + L";" + windows;
  wchar_t buffer[MAX_PATH] = {};
  if (SearchPathW(folders.c_str(), name.c_str(), nullptr, MAX_PATH, buffer, nullptr) > 0) {
    guessed = true;
    return buffer;
  }
  unresolvedProgramNames.insert(lower);
  return {};
}

void View::Impl::buildRuleRows() {
  ruleRows.clear();
  rebuildProgramPaths.clear();
  rowProgramPathsRead = false;
  const std::optional<ListKind> filter = rulesListFilter();
  std::vector<Rule> work;
  for (int kind = 0; kind <= 4; ++kind) {
    // The two ignore-by-parent lists show under Ignore.
    const int kindClass = kind >= 3 ? 2 : kind;
    if (filter && kindClass != static_cast<int>(*filter)) continue;
    for (Rule& rule : rules->listOfKind(static_cast<ListKind>(kind))) work.push_back(std::move(rule));
  }
  if (work.empty()) return;
  std::vector<ProcessSnapshot::Entry> snapshot;
  ProcessSnapshot::take(snapshot);
  std::map<std::uint32_t, const ProcessSnapshot::Entry*> byPid;
  std::map<std::wstring, std::vector<const ProcessSnapshot::Entry*>> byName;
  for (const auto& entry : snapshot) {
    byPid[entry.pid] = &entry;
    byName[toLower(entry.name)].push_back(&entry);
  }
  // The caught process of each rule's hash, from the window's copy of the process rows (brought up
  // to date by the refresh just before): the newest still running, else the newest. Only the
  // rules' hashes are filed, so a row costs a look-up and no copy.
  std::unordered_map<std::wstring, const ProcessRow*> byHash;
  for (const Rule& rule : work) {
    if (!rule.sha256.empty()) byHash.emplace(rule.sha256, nullptr);
  }
  if (!byHash.empty()) {
    processRowsShown.forEachKept([&](const ProcessRow& row) {
      if (row.sha256.empty()) return;
      auto found = byHash.find(row.sha256);
      if (found == byHash.end()) return;
      const ProcessRow*& slot = found->second;
      if (!slot || !row.exited || slot->exited) slot = &row;
    });
  }
  for (const Rule& rule : work) {
    addKnownPath(rule.path);
    if (rule.note.find(L'\\') != std::wstring::npos) addKnownPath(rule.note);
  }
  std::vector<std::wstring> queued;
  RuleStore::NotePairs upgrades;
  std::map<std::wstring, std::wstring> imageOfPid;  // one image read per process and rebuild
  auto imageOf = [&](std::uint32_t pid) -> const std::wstring& {
    auto found = imageOfPid.find(std::to_wstring(pid));
    if (found == imageOfPid.end()) found = imageOfPid.emplace(std::to_wstring(pid), processImagePath(pid)).first;
    return found->second;
  };
  ruleRows.reserve(work.size());
  for (Rule& rule : work) {
    RuleRow row;
    static_cast<Rule&>(row) = rule;
    const std::wstring key = pathKey(rule.path);
    // The file. Paths off the local drives are read by the file-state job only: a share that
    // does not answer must not freeze the window.
    if (isLocalDrivePath(rule.path)) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (!GetFileAttributesExW(rule.path.c_str(), GetFileExInfoStandard, &data)) {
        row.sizeText = L"missing";
      } else {
        const std::uint64_t size = fileSizeOf(data);
        const std::uint64_t lastWrite = lastWriteTimeOf(data);
        row.sizeText = formatSize(size);
        std::optional<SignatureStatus> status;
        if (auto verdict = rules->cachedVerdict(key); verdict && verdict->lastWrite == lastWrite) {
          status = verdict->signature.status;
        } else if (auto state = cachedFileState(key);
                   state && state->exists && state->size == size && state->lastWrite == lastWrite && state->hasStatus) {
          status = state->status;
        }
        if (status) {
          row.verificationText = signatureStatusName(*status);
        } else {
          row.verificationText = L"checking\u2026";
          queued.push_back(rule.path);
        }
      }
    } else if (auto state = cachedFileState(key)) {
      row.sizeText = state->exists ? formatSize(state->size) : L"missing";
      if (state->exists && state->hasStatus) {
        row.verificationText = signatureStatusName(state->status);
      } else if (state->exists) {
        if (auto verdict = rules->cachedVerdict(key)) row.verificationText = signatureStatusName(verdict->signature.status);
      }
    } else {
      row.sizeText = L"checking\u2026";
      row.verificationText = L"checking\u2026";
      queued.push_back(rule.path);
    }
    // The note names the parent.
    if (!rule.note.empty()) {
      if (rule.note.find(L'\\') == std::wstring::npos) {
        row.parentName = rule.note;
      } else {
        row.parentName = fileNameOf(rule.note);
        row.parentPath = rule.note;
      }
    }
    bool parentKnown = false;
    // A caught process with the same hash.
    if (!rule.sha256.empty()) {
      if (auto found = byHash.find(rule.sha256); found != byHash.end() && found->second) {
        const ProcessRow& caught = *found->second;
        if (!caught.exited) row.pidText = std::to_wstring(caught.pid);
        if (!caught.parentName.empty()) {
          row.parentName = caught.parentName;
          row.parentPath = caught.parentPath;
          parentKnown = !caught.parentPath.empty();
        }
        row.virusTotalText = caught.virusTotal.kind == VirusTotalResult::found ? caught.virusTotal.text() : L"!";
        if (row.verificationText == L"-") row.verificationText = signatureStatusName(caught.signature.status);
      }
    }
    // Running copies, by name and then by image path.
    if (auto named = byName.find(toLower(fileNameOf(rule.path))); named != byName.end()) {
      std::vector<const ProcessSnapshot::Entry*> copies;
      for (const auto* entry : named->second) {
        if (pathKey(imageOf(entry->pid)) == key) copies.push_back(entry);
      }
      if (!copies.empty()) {
        row.pidText = std::to_wstring(copies[0]->pid);
        if (copies.size() >= 2) row.pidText += L" (+" + std::to_wstring(copies.size() - 1) + L")";
        if (auto parent = byPid.find(copies[0]->parentPid); parent != byPid.end()) {
          const auto* p = parent->second;
          if (p->createTime == 0 || copies[0]->createTime == 0 || copies[0]->createTime >= p->createTime) {
            row.parentName = p->name;
            row.parentPath = imageOf(p->pid);
            addKnownPath(row.parentPath);
            parentKnown = !row.parentPath.empty();
          }
        }
      }
    }
    // A note that names the parent by file name gets its full path.
    if (parentKnown && !row.parentPath.empty() && !rule.note.empty() && rule.note.find(L'\\') == std::wstring::npos &&
        equalsNoCase(fileNameOf(row.parentPath), rule.note)) {
      upgrades.emplace_back(rule.path, row.parentPath);
    }
    // A parent known only by name.
    if (row.parentPath.empty() && row.parentName != L"-") {
      row.parentPath = resolveProgramPath(row.parentName, row.parentGuessed);
    }
    // Search.
    if (!rulesSearch.empty()) {
      const std::wstring text = toLower(row.path + L" " + row.parentName + L" " + row.parentPath + L" " + row.pidText +
                                        L" " + row.verificationText + L" " + row.virusTotalText);
      if (text.find(rulesSearch) == std::wstring::npos) continue;
    }
    ruleRows.push_back(std::move(row));
  }
  if (!queued.empty()) startFileStateJob(std::move(queued));
  if (!upgrades.empty()) rules->setParents(upgrades);
}

void View::Impl::startFileStateJob(std::vector<std::wstring> paths) {
  if (fileStateJobBusy->exchange(true)) return;  // one job at a time; a later rebuild queues again
  if (fileStateJobThread.joinable()) fileStateJobThread.join();
  try {
    fileStateJobThread = std::thread(fileStateJob, rules, window, std::move(paths), fileStateJobBusy);
  } catch (const std::system_error&) {
    fileStateJobBusy->store(false);
  }
}

}  // namespace corvantis
