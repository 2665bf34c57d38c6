/*
 * Keeps the window's copy of the recorded file events and their status. sync fetches changes in
 * pages, applyChanges merges each page into a list ordered by id, and changesSince hands the
 * result to the window. Two counters stay apart: since is the service's position, sent with each
 * request, and sequenceCount is the window's own, raised when the copy changes.
 */
#include "app/remote_files.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "service/request_dispatch.h"

namespace corvantis {

namespace FileEventList {

// Both the list and the batch must be in ascending id order, as the merge and the trimming rely on
// it.
void applyChanges(std::vector<FileEvent>& list, const FileChanges& changes) {
  if (changes.reset) list.clear();
  const std::vector<FileEvent>& batch = changes.events;
  if (!batch.empty()) {
    // The usual append: a batch wholly newer than the list needs no merge.
    if (list.empty() || list.back().id < batch.front().id) {
      list.insert(list.end(), batch.begin(), batch.end());
    } else {
      std::vector<FileEvent> merged;
      merged.reserve(list.size() + batch.size());
      auto kept = list.begin();
      auto fresh = batch.begin();
      while (kept != list.end() || fresh != batch.end()) {
        // List 3, 5, 7 with batch 5, 6 becomes 3, the new 5, 6, 7.
        if (fresh == batch.end() || (kept != list.end() && kept->id < fresh->id)) {
          merged.push_back(std::move(*kept++));
        } else {
          // A changed event replaces its older copy where it stands.
          if (kept != list.end() && kept->id == fresh->id) ++kept;
          merged.push_back(*fresh++);
        }
      }
      list = std::move(merged);
    }
  }
  // Runs for an empty batch too, so a reply can merely drop old events; with firstId 6, the list
  // 3, 5, 6, 7 keeps 6 and 7.
  const auto firstKept = std::find_if(list.begin(), list.end(),
                                      [&](const FileEvent& event) { return event.id >= changes.firstId; });
  list.erase(list.begin(), firstKept);
}

}  // namespace FileEventList

bool sameFileStatus(const FileStatus& a, const FileStatus& b) {
  if (a.eventCount != b.eventCount || a.unsignedPrograms != b.unsignedPrograms || a.archived != b.archived ||
      a.eventsLost != b.eventsLost || a.buffersLost != b.buffersLost || a.latest.size() != b.latest.size()) {
    return false;
  }
  // The sizes were compared above, so the index is valid in both lists.
  for (std::size_t i = 0; i < a.latest.size(); ++i) {
    const FileEvent& x = a.latest[i];
    const FileEvent& y = b.latest[i];
    if (x.id != y.id || x.time != y.time || x.path != y.path || x.archivedCopy != y.archivedCopy) return false;
  }
  return true;
}

namespace {

FileStatus fromReply(proto::FileStatus status) {
  FileStatus result;
  result.eventCount = status.eventCount;
  result.unsignedPrograms = status.unsignedPrograms;
  result.archived = status.archived;
  result.latest = std::move(status.latest);
  result.eventsLost = status.eventsLost;
  result.buffersLost = status.buffersLost;
  return result;
}

}  // namespace

bool RemoteFiles::sync(bool wantEvents) {
  bool changed = false;
  bool ok = true;
  // The limit bounds one sync; since keeps the position reached, so the next sync goes on from
  // there.
  for (int request = 0; request < kMaxRequestsPerSync; ++request) {
    proto::Bytes message = proto::begin(static_cast<std::uint32_t>(proto::Request::FileChanges));
    proto::writeU64(message, since);
    proto::writeBool(message, wantEvents);
    proto::Bytes reply;
    proto::Reader reader;
    std::wstring reason;
    if (!link->transact(message, reply, reader, reason)) {
      // Pages applied before the failure stay, and still raise the counter below.
      ok = false;
      break;
    }
    proto::FilesReply answer = proto::readFileChanges(reader);
    if (reader.failed) {
      ok = false;
      break;
    }
    kernelTracing = answer.kernelTracing;
    FileStatus received = fromReply(std::move(answer.status));
    if (!sameFileStatus(statusCache, received)) {
      statusCache = std::move(received);
      changed = true;
    }
    if (!answer.hasChanges) break;
    FileChanges changes;
    changes.sequence = answer.sequence;
    changes.firstId = answer.firstId;
    changes.reset = answer.reset;
    changes.more = answer.more;
    changes.events = std::move(answer.events);
    FileEventList::applyChanges(eventCache, changes);
    since = answer.sequence;
    changed = true;
    if (!answer.more) break;
  }
  // One step for the whole sync, however many pages it applied.
  if (changed) ++sequenceCount;
  return ok;
}

void RemoteFiles::emptyCache() {
  eventCache.clear();
  statusCache = FileStatus();
  ++sequenceCount;
}

void RemoteFiles::reset() {
  since = 0;
  emptyCache();
}

bool RemoteFiles::clear() {
  const proto::Bytes request = proto::begin(static_cast<std::uint32_t>(proto::Request::FilesClear));
  std::wstring reason;
  bool cleared = false;
  if (sendClear) {
    // sendClear gets the request without a password; the link's own path adds one to a copy.
    cleared = sendClear(request, reason);
  } else {
    // The service wants the window password for this as for a settings change.
    proto::Bytes message = request;
    link->appendPassword(message);
    cleared = link->request(message, reason);
  }
  if (!cleared) {
    logError(L"Files: the recorded file changes were not cleared (" + reason + L").");
    return false;
  }
  // since is kept, so the next sync asks for changes after the last page applied, not from zero.
  emptyCache();
  return true;
}

FileChanges RemoteFiles::changesSince(std::uint64_t sinceSequence, std::uint64_t) {
  FileChanges changes;
  changes.sequence = sequenceCount;
  // All or nothing: at counter 7, a caller at 7 gets no events, while one at 6 gets the whole list
  // with reset set.
  if (sinceSequence == sequenceCount) return changes;
  changes.reset = true;
  changes.events = eventCache;
  changes.firstId = eventCache.empty() ? 0 : eventCache.front().id;
  return changes;
}

}  // namespace corvantis
