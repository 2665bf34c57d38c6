// The change-journal reader: what the live capture cannot see. At start it reads every fixed NTFS
// volume's change journal from the position saved in journal.ini up to the journal's end (the
// catch-up) and hands those changes, made while the program was closed, to the file monitor in
// one batch; then it reads the journals every 2 s and hands each new change to the monitor, which
// keeps those its live capture missed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/handle.h"
#include "files/journal_device.h"
#include "files/usn_records.h"

namespace corvantis {

// What the reader needs of the file monitor that owns it.
class JournalMonitor {
 public:
  virtual ~JournalMonitor() = default;
  // The monitor's extension test (extensionWanted over its options, under its lock).
  virtual bool wantedExtension(const std::wstring& name) = 0;
  // One change found by the polling; the monitor keeps it when its live capture missed it.
  virtual void addJournalChange(JournalChangeKind kind, const std::wstring& path, const std::wstring& oldPath,
                                std::uint64_t time) = 0;
  // The catch-up batch, oldest first, taken over. Returns the number of events it added.
  virtual std::uint64_t addClosedChanges(std::vector<JournalChange> changes) = 0;
};

// The changes a catch-up gathers: the newest `limit` by journal time, in a heap whose top is the
// oldest held change.
class CatchUpList {
 public:
  static constexpr std::uint64_t kLimit = 200000;

  explicit CatchUpList(std::uint64_t limit = kLimit) : limit_(limit) {}

  void add(JournalChange change);
  // The held changes oldest first (by time, then arrival); the list is left empty.
  std::vector<JournalChange> take();

  std::uint64_t dropped() const { return dropped_; }
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::uint64_t, JournalChange>;  // (arrival number, change)
  static bool newer(const Entry& a, const Entry& b);

  std::uint64_t limit_;
  std::uint64_t nextArrival_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<Entry> entries_;
};

// Clocks and pacing; the defaults are the real ones.
struct JournalReaderOptions {
  DWORD pollMs = 2000;
  std::function<std::uint64_t()> now;    // FILETIME now; nowFileTime when empty
  std::function<std::uint64_t()> ticks;  // milliseconds; GetTickCount64 when empty
};

class JournalReader {
 public:
  static constexpr std::uint64_t kSizedChanges = 20000;           // newest catch-up changes whose size is read
  static constexpr std::uint64_t kPollDelay = 30000000;           // 3 s in FILETIME units
  static constexpr std::uint64_t kClockSetBackMs = 5000;
  static constexpr std::uint64_t kSavePasses = 5;

  // A null device means the system's volumes.
  JournalReader(JournalMonitor& monitor, std::unique_ptr<JournalDevice> device,
                JournalReaderOptions options = {});
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Makes a reader in the slot (ending the one there) and opens its volumes; leaves the slot
  // empty when no volume opens.
  static void start(JournalMonitor& monitor, std::unique_ptr<JournalReader>& slot,
                    std::unique_ptr<JournalDevice> device = nullptr, JournalReaderOptions options = {});
  // Stops and frees the slot's reader, if any.
  static void stopFor(std::unique_ptr<JournalReader>& slot);
  static void destroy(std::unique_ptr<JournalReader> reader);

  // Sets the stop event, joins the thread, saves the positions, closes the volumes. Never call it
  // on the reader thread.
  void stop();
  // Opens the volumes and starts the thread; false when none opened.
  bool openVolumes();
  // Opens the volumes without starting the thread; returns how many opened.
  std::size_t loadVolumes();
  // The thread body.
  void run();
  // The catch-up; false when the stop event ended it (the positions were put back).
  bool catchUp();
  // One polling pass (the counter starts at 1); saves the positions on every fifth.
  void pollPass(std::uint64_t pass);
  void savePositions();
  static std::wstring iniPath();

  const std::vector<JournalVolume>& volumes() const { return volumes_; }
  HANDLE stopEvent() const { return stopEvent_.get(); }

 private:
  std::uint64_t now() const;
  std::uint64_t ticks() const;

  JournalMonitor& monitor_;
  std::unique_ptr<JournalDevice> device_;
  JournalReaderOptions options_;
  Handle stopEvent_;
  JournalVolumeReader records_;
  std::vector<JournalVolume> volumes_;
  std::thread thread_;
};

}  // namespace corvantis
