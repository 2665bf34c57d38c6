// The file monitor of a window connected to the service: the Files page and the status chips read
// it as they would the local monitor, and it answers from a cache that the window's refresh step
// keeps in step with the service's file events, batch by batch. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/service_link.h"
#include "files/file_monitor.h"

namespace corvantis {

// Merging one batch of changes into a list of events kept in ascending id order.
namespace FileEventList {
// A reset batch empties the list first; events of the batch are appended when they all come after
// the list, else merged by id (a batch event replaces the listed one of its id); last, events older
// than the batch's oldest kept id are dropped from the front.
void applyChanges(std::vector<FileEvent>& list, const FileChanges& changes);
}  // namespace FileEventList

// Same counters, and the same newest events by id, time, path and archived copy.
bool sameFileStatus(const FileStatus& a, const FileStatus& b);

class RemoteFiles : public FilesApi {
 public:
  explicit RemoteFiles(ServiceLink& serviceLink) : link(&serviceLink) {}

  // Asks the service until it has nothing more (at most 64 requests); with `wantEvents` the
  // events come too, else only the status. False when a request failed or could not be read.
  bool sync(bool wantEvents);
  // After a reconnection: empty, and the next sync starts from the beginning.
  void reset();

  bool kernelTracingActive() override { return kernelTracing; }
  std::vector<FileEvent> events() override { return eventCache; }
  std::uint64_t sequence() override { return sequenceCount; }
  // Request 16; the cache is emptied only when the service cleared. A refusal is logged.
  bool clear() override;
  FileStatus status() override { return statusCache; }
  // The window's own numbering: anything but the current sequence gets the whole list again.
  FileChanges changesSince(std::uint64_t since, std::uint64_t limit) override;

  // Sends request 16 (given without its password) as the window sends protected requests, asking
  // for the watchdog password when the service wants it; true when the service cleared, false with
  // its refusal. Empty: the request goes once with the link's current password.
  std::function<bool(const proto::Bytes& request, std::wstring& reason)> sendClear;
  ServiceLink* link;
  std::uint64_t since = 0;          // the service's sequence the cache follows up to
  std::uint64_t sequenceCount = 0;  // the window's own change counter
  bool kernelTracing = false;
  FileStatus statusCache;
  std::vector<FileEvent> eventCache;

  static constexpr int kMaxRequestsPerSync = 64;

 private:
  void emptyCache();
};

}  // namespace corvantis
