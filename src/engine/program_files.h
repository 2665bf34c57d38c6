// What the start path keeps of the program files it has looked at: the first bytes of each (where
// a program's headers lie), by path key, with the identity of the file they were read from. They
// answer for the file while that identity shows it unchanged; it is a change-journal identity, so
// a file written, renamed or replaced since is read again, and on a volume without a journal
// nothing is kept. A known program that starts again is then compared with the headers its process
// maps without a read of its file.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/file_identity.h"

namespace corvantis {

class ProgramFiles {
 public:
  // Past this many files all are forgotten at once: memory stays flat, at the price of a read.
  static constexpr std::size_t kKept = 512;

  // The identity of the file at the path, in one open that also reads and keeps the file's first
  // bytes when none are kept under that identity yet. A default FileId when the file cannot be
  // opened; `key` is the path's key.
  FileId identify(const std::wstring& path, const std::wstring& key);

  // Whether a process whose mapped headers are `mapped` demonstrably runs another file than the one
  // at the path, whose identity the caller read just now (`judged`): the file there is another one,
  // or its first bytes are not the headers the process maps (the loader's ImageBase aside). No
  // evidence (no mapped headers, a file that cannot be read) is no mismatch. The file is opened
  // only when nothing is kept for it under that identity.
  bool runsAnother(const std::string& mapped, const std::wstring& path, const std::wstring& key, const FileId& judged);

  // How many times a file was read for its first bytes.
  std::uint64_t reads() const { return reads_.load(); }

 private:
  // The first bytes of an open file; false when they cannot be read.
  bool readStart(HANDLE file, std::string& start);
  void keep(const std::wstring& key, const FileId& id, std::string start);
  bool kept(const std::wstring& key, const FileId& id, std::string& start);

  struct Entry {
    FileId id;
    std::string start;
  };
  std::mutex mutex_;  // alone: held only around the map
  std::unordered_map<std::wstring, Entry> entries_;
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace corvantis
