// Marks: small persistent notes the engine keeps about autostart entries (switched off because
// VirusTotal flags it, switched off until allowed, its program held at its first run, its program
// came from a trusted source), and their file autorun_marks.tsv. A marks file that exists but
// cannot be read is never written over: its marks do not count until it can be read, and every
// change made meanwhile is remembered and replayed onto its marks then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/autorun_row.h"

namespace corvantis::autostart {

enum class MarkType : std::uint8_t {
  flagged = 0,
  quarantined = 1,
  watch = 2,
  trusted = 3,
};

constexpr std::uint32_t markTypeBit(MarkType type) { return 1u << static_cast<unsigned>(type); }

struct Mark {
  MarkType type = MarkType::flagged;
  Kind kind = Kind::LoginItems;
  std::uint64_t time = 0;       // FILETIME when made
  std::wstring key;             // the entry's identity key; never empty
  std::wstring sha256;          // of the entry's program file when made; may be empty
  std::wstring program;         // the program file: lower-cased, its path key for a watch mark
  std::wstring host;            // watch marks: path key of the image that runs the payload; else empty
  std::wstring name;            // the entry's display name
  std::uint64_t removedAt = 0;  // watch marks: when the entry was seen removed (1 for time 0); 0 while it exists

  bool operator==(const Mark&) const = default;
};

// A change remembered for a marks file that cannot be read.
struct MarkChange {
  static constexpr std::uint8_t dropMarks = 0;
  static constexpr std::uint8_t entryRemoved = 1;
  static constexpr std::uint8_t keyMoved = 2;

  std::uint8_t op = dropMarks;
  std::wstring key;             // for a key move the old key
  std::uint32_t typeMask = 0;   // dropMarks: the types to drop (markTypeBit)
  std::uint64_t time = 0;       // entryRemoved: the removal time
  std::wstring newKey;          // keyMoved
};

struct Marks {
  static constexpr std::size_t kMaxMarks = 512;
  static constexpr std::size_t kMaxPendingChanges = 65536;
  // Results of readFile.
  static constexpr int readOk = 0;       // read, or no file yet
  static constexpr int setAside = 1;     // not the program's own: moved to "<name>.untrusted"
  static constexpr int unreadable = 2;   // there, but could not be read

  static std::string render(const std::vector<Mark>& marks);
  // At most the last 512 marks of the text; none when the header is wrong or the text was cut
  // short (it opens as the program writes it but lacks its closing line).
  static std::vector<Mark> parse(const std::string& text);
  static int readFile(const std::wstring& path, std::vector<Mark>& marks);
  // Once at the engine's start: the marks to begin with; `setAsideOut` (may be null) tells whether
  // the file was set aside. A file that is there but cannot be read becomes unreadable.
  static std::vector<Mark> load(const std::wstring& path, bool* setAsideOut);
  // Refused (false) while the file is unreadable.
  static bool writeAtomically(const std::wstring& path, const std::vector<Mark>& marks);
  // Before each save: true when the file may be written now; `marks` then holds the file's marks
  // when it could just be read again after being unreadable.
  static bool retryRead(const std::wstring& path, std::vector<Mark>& marks);
  // After retryRead answered true: replays the remembered changes onto the file's marks and puts
  // those that the engine has no mark of the same type and key for in front of the engine's.
  static void mergeFromFile(const std::wstring& path, std::vector<Mark>& engineMarks, std::vector<Mark> fileMarks);
  static void setUnreadable(const std::wstring& path, bool unreadable);
  static bool isUnreadable(const std::wstring& path);
  // Remembered only while the file is unreadable (at most 65536 per file, the oldest dropped).
  static void notePendingChange(const std::wstring& path, const MarkChange& change);
};

}  // namespace corvantis::autostart

namespace corvantis {

struct AutorunMarks {
  // Drops watch marks stamped at least 10 minutes before now, or stamped in the future.
  static bool dropExpired(std::vector<autostart::Mark>& marks, std::uint64_t now);
  // The entry of the key was removed: its other marks go, its watch marks get the time.
  static bool stampKey(std::vector<autostart::Mark>& marks, const std::wstring& key, std::uint64_t time);
};

}  // namespace corvantis
