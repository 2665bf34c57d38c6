// The Task Scheduler's registry copy of its tasks (TaskCache): the tree of task paths with their
// ids and security descriptors, the binary Actions record of a task, and the user named in a
// task's XML file. The scan reads them to find tasks the scheduler's interface does not show.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "autostart/tasks/task_action_records.h"

namespace corvantis::autostart {

struct TaskCacheItem {
  std::wstring path;  // "\" and the key names from Tree down to the task's key
  std::wstring id;
  bool hasSd = false;
};

struct TaskCacheAction {
  int type = 2;  // 0 exec, 1 COM handler, 2 anything else
  std::wstring path;
  std::wstring arguments;
  std::wstring workingDirectory;
  std::wstring classId;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
};

class TaskCacheReader {
 public:
  explicit TaskCacheReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - position_; }
  bool atEnd() const { return position_ >= bytes_.size(); }
  bool readU16(std::uint16_t& value);
  bool readU32(std::uint32_t& value);
  bool skip(std::size_t count);
  const unsigned char* here() const { return bytes_.data() + position_; }
  // A 32-bit byte length and that many bytes of UTF-16LE text, cut at its first NUL.
  bool readString(std::wstring& text);

 private:
  const std::vector<unsigned char>& bytes_;
  std::size_t position_ = 0;
};

// Walks root\<cacheKey>\Tree; true when the whole tree was read.
bool readTaskCacheTree(HKEY root, const std::wstring& cacheKey, std::vector<TaskCacheItem>& items);
// The task's actions from root\<cacheKey>\Tasks\<id>\Actions; never empty ("(unknown)" at least).
std::vector<TaskAction> taskCacheActions(HKEY root, const std::wstring& cacheKey, const std::wstring& taskId,
                                         const std::wstring& sid);
// True when the whole value was read without a fault; records before a fault stay in `actions`.
bool parseTaskCacheActions(const std::vector<unsigned char>& bytes, std::vector<TaskCacheAction>& actions);
// The UserId of the task file's Principals section below `tasksFolder`; empty when unknown.
std::wstring taskFileUserId(const std::wstring& tasksFolder, const std::wstring& taskPath);

}  // namespace corvantis::autostart
