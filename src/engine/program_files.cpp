/*
 * Caches the first bytes of program files by path key and compares them with the headers a process
 * maps. Both entry points look in the cache before they read bytes. The mutex covers the map
 * alone, not the file read, so two threads that miss together may each read the same file, and the
 * later entry stays.
 */
#include "engine/program_files.h"

#include "core/handle.h"
#include "engine/process_control.h"

namespace corvantis {

FileId ProgramFiles::identify(const std::wstring& path, const std::wstring& key) {
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) {
    // Its contents may be out of reach while its identity is not.
    return fileIdAtPath(path);
  }
  const FileId id = fileIdOf(file.get());
  std::string start;
  if (id.usnValid && !kept(key, id, start) && readStart(file.get(), start)) keep(key, id, std::move(start));
  return id;
}

bool ProgramFiles::runsAnother(const std::string& mapped, const std::wstring& path, const std::wstring& key,
                               const FileId& judged) {
  if (mapped.empty()) return false;
  std::string start;
  if (kept(key, judged, start)) return imageDiffersFromFile(mapped, start);
  Handle file(openForReading(path, GENERIC_READ));
  if (!file) return false;
  const FileId now = fileIdOf(file.get());
  if (judged.idValid && now.idValid && !FileId::sameFile(now, judged)) return true;
  if (!readStart(file.get(), start)) return false;
  // The bytes are kept only while the file is still as the caller judged it; start is copied, not
  // moved, because the comparison below needs it.
  if (FileId::unchanged(now, judged)) keep(key, now, start);
  return imageDiffersFromFile(mapped, start);
}

bool ProgramFiles::readStart(HANDLE file, std::string& start) {
  reads_.fetch_add(1);
  start.assign(kImageHeaderBytes, '\0');
  DWORD got = 0;
  if (!ReadFile(file, start.data(), static_cast<DWORD>(start.size()), &got, nullptr)) return false;
  start.resize(got);
  return true;
}

void ProgramFiles::keep(const std::wstring& key, const FileId& id, std::string start) {
  if (!id.usnValid) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // With 512 paths held, a new path empties the map and is then alone in it; a path already held
  // just has its entry replaced.
  if (entries_.size() >= kKept && entries_.count(key) == 0) entries_.clear();
  entries_[key] = Entry{id, std::move(start)};
}

bool ProgramFiles::kept(const std::wstring& key, const FileId& id, std::string& start) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || !FileId::unchanged(found->second.id, id)) return false;
  start = found->second.start;
  return true;
}

}  // namespace corvantis
