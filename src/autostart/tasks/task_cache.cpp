/*
 * Recovers scheduled tasks from the registry's TaskCache without asking the scheduler. The Tree
 * key is walked for task paths and ids; an id then leads to a binary Actions value, which is
 * parsed into raw records and turned into the TaskAction form that the rest of the scan uses.
 * Parsing runs through one forward-only TaskCacheReader, so fields must be read in their stored
 * order, and a fault ends the parse because nothing marks where the next record begins. The user
 * named in a task's XML file is read here as well, since resolving actions takes a SID.
 */
#include "autostart/tasks/task_cache.h"

#include <cstring>

#include "autostart/tasks/task_texts.h"
#include "core/handle.h"
#include "core/text.h"

namespace corvantis::autostart {

namespace {

constexpr std::size_t kMaxItems = 50000;
constexpr DWORD kMaxIndexes = 100000;
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxRecords = 32;
constexpr std::uint32_t kMaxListCount = 1024;
constexpr DWORD kMaxBytes = 1048576;
constexpr REGSAM kTreeAccess = KEY_READ | KEY_WOW64_64KEY;

constexpr std::uint16_t kExec = 0x6666;
constexpr std::uint16_t kComHandler = 0x7777;
constexpr std::uint16_t kEmail = 0x8888;
constexpr std::uint16_t kMessage = 0x9999;

bool isTypeId(std::uint16_t value) {
  return value == kExec || value == kComHandler || value == kEmail || value == kMessage;
}

std::uint16_t u16At(const unsigned char* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

// The class id in the registry's text form from Windows' binary GUID layout.
std::wstring classIdText(const unsigned char* b) {
  // The first three GUID fields are stored little-endian and the last eight bytes in order, so
  // bytes 78 56 34 12 print as 12345678. The text is 38 characters long and fits the buffer with
  // its NUL.
  wchar_t text[48];
  swprintf(text, 48, L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2], b[1], b[0],
           b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool readStrings(TaskCacheReader& reader, std::uint64_t count) {
  std::wstring ignored;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!reader.readString(ignored)) return false;
  }
  return true;
}

// On false the record may be half filled, and parseTaskCacheActions drops it. Message and e-mail
// records keep the default type 2; their fields are read only to bring the reader to the next
// record.
bool readRecord(TaskCacheReader& reader, TaskCacheAction& record) {
  std::uint16_t typeId = 0;
  std::wstring actionId;
  if (!reader.readU16(typeId) || !reader.readString(actionId)) return false;
  switch (typeId) {
    case kExec: {
      record.type = 0;
      if (!reader.readString(record.path) || !reader.readString(record.arguments) ||
          !reader.readString(record.workingDirectory)) {
        return false;
      }
      // Newer records end with two more bytes; they are skipped only where they cannot be the
      // start of the next record.
      const std::size_t left = reader.left();
      // If the bytes 00 00 66 66 follow the working directory, the first two are skipped and an
      // exec record starts after them; if 77 77 follows directly, nothing is skipped. Exactly two
      // remaining bytes cannot be a record, because a type id and a string length already take
      // six.
      if (left == 2 || (left >= 4 && !isTypeId(u16At(reader.here())) && isTypeId(u16At(reader.here() + 2)))) {
        reader.skip(2);
      }
      return true;
    }
    case kComHandler: {
      record.type = 1;
      // This check has to come first, because classIdText reads 16 bytes without looking at what
      // is left.
      if (reader.left() < 16) return false;
      record.classId = classIdText(reader.here());
      reader.skip(16);
      std::wstring data;
      return reader.readString(data);
    }
    case kMessage:
      return readStrings(reader, 2);
    case kEmail: {
      if (!readStrings(reader, 8)) return false;
      // The first list has one string per item and the second has two, so a count of 3 means 3
      // strings in the first pass and 6 in the second.
      for (int list = 1; list <= 2; ++list) {
        std::uint32_t count = 0;
        if (!reader.readU32(count) || count > kMaxListCount) return false;
        if (!readStrings(reader, static_cast<std::uint64_t>(count) * list)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Goes depth-first: a key with an Id value is taken as a task and not descended into, and one
// without is treated as a folder. A failed subtree makes the result false but its siblings are
// still read, and items already found stay in the list.
bool walkTaskCacheTree(HKEY key, const std::wstring& pathSoFar, int depth, std::vector<TaskCacheItem>& items) {
  bool whole = true;
  for (DWORD index = 0;; ++index) {
    if (index >= kMaxIndexes) return false;
    if (items.size() >= kMaxItems) return false;
    wchar_t name[256] = {};
    // RegEnumKeyExW replaces the length with that of the name it returns, so the full buffer size
    // must be set again for each key.
    DWORD length = 256;
    const LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return whole;
    if (status != ERROR_SUCCESS) return false;
    const std::wstring childName(name, length);
    RegKey child;
    const LONG opened = RegOpenKeyExW(key, childName.c_str(), 0, kTreeAccess, child.put());
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_ACCESS_DENIED) continue;
    if (opened != ERROR_SUCCESS) {
      whole = false;
      continue;
    }
    const std::wstring path = pathSoFar + L"\\" + childName;
    const std::wstring id = regReadText(child.get(), L"", L"Id");
    if (!id.empty()) {
      const bool hasSd = RegQueryValueExW(child.get(), L"SD", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
      items.push_back(TaskCacheItem{path, id, hasSd});
    } else if (depth < kMaxDepth && !walkTaskCacheTree(child.get(), path, depth + 1, items)) {
      whole = false;
    }
  }
}

}  // namespace

// Every read checks left() before moving, which keeps position_ within the buffer; past the end,
// the unsigned subtraction in left() would wrap to a huge number. A failed call does not move the
// position.
bool TaskCacheReader::readU16(std::uint16_t& value) {
  if (left() < 2) return false;
  value = u16At(here());
  position_ += 2;
  return true;
}

bool TaskCacheReader::readU32(std::uint32_t& value) {
  if (left() < 4) return false;
  // Strings of varying length come before this value, so it may be unaligned; copying avoids a
  // misaligned access.
  std::memcpy(&value, here(), 4);
  position_ += 4;
  return true;
}

bool TaskCacheReader::skip(std::size_t count) {
  if (left() < count) return false;
  position_ += count;
  return true;
}

bool TaskCacheReader::readString(std::wstring& text) {
  std::uint32_t length = 0;
  if (!readU32(length)) return false;
  // The length counts bytes: 10 gives five UTF-16 characters, and an odd length cannot be whole
  // characters. On this failure the four length bytes are already consumed, so the caller has to
  // give up the parse.
  if ((length & 1) != 0 || length > left()) return false;
  text.assign(length / 2, L'\0');
  std::memcpy(text.data(), here(), length);
  text = text.substr(0, text.find(L'\0'));
  position_ += length;
  return true;
}

bool readTaskCacheTree(HKEY root, const std::wstring& cacheKey, std::vector<TaskCacheItem>& items) {
  items.clear();
  RegKey tree;
  if (RegOpenKeyExW(root, (cacheKey + L"\\Tree").c_str(), 0, kTreeAccess, tree.put()) != ERROR_SUCCESS) return false;
  return walkTaskCacheTree(tree.get(), L"", 0, items);
}

std::vector<TaskAction> taskCacheActions(HKEY root, const std::wstring& cacheKey, const std::wstring& taskId,
                                         const std::wstring& sid) {
  const std::wstring key = cacheKey + L"\\Tasks\\" + taskId;
  constexpr DWORD flags = RRF_RT_REG_BINARY | RRF_SUBKEY_WOW6464KEY;
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), L"Actions", flags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0 ||
      size > kMaxBytes) {
    return {unknownTaskAction()};
  }
  std::vector<unsigned char> bytes(size);
  // If the value grew since its size was asked for, this call fails and the task gets the unknown
  // action; if it shrank, the resize below cuts off the unused bytes.
  if (RegGetValueW(root, key.c_str(), L"Actions", flags, nullptr, bytes.data(), &size) != ERROR_SUCCESS) {
    return {unknownTaskAction()};
  }
  bytes.resize(size);
  std::vector<TaskCacheAction> records;
  const bool whole = parseTaskCacheActions(bytes, records);
  std::vector<TaskAction> actions;
  for (const TaskCacheAction& record : records) {
    if (record.type == 0 && !record.path.empty()) {
      actions.push_back(execTaskAction(record.path, record.arguments, record.workingDirectory, sid));
    } else if (record.type == 1) {
      actions.push_back(comHandlerTaskAction(record.classId, sid, true));
    }
  }
  // A value that broke off after two good exec records yields those two plus an unknown one, so
  // the gap stays visible. A value holding only e-mail or message records also ends up as unknown.
  if (!whole || actions.empty()) actions.push_back(unknownTaskAction());
  return actions;
}

bool parseTaskCacheActions(const std::vector<unsigned char>& bytes, std::vector<TaskCacheAction>& actions) {
  TaskCacheReader reader(bytes);
  std::uint16_t version = 0;
  if (!reader.readU16(version)) return false;
  std::wstring context;
  if (version >= 2 && !reader.readString(context)) return false;
  while (!reader.atEnd()) {
    // Checked only while bytes remain, so exactly 32 records still count as whole and a 33rd makes
    // the result false.
    if (actions.size() >= kMaxRecords) return false;
    TaskCacheAction record;
    if (!readRecord(reader, record)) return false;
    actions.push_back(std::move(record));
  }
  return true;
}

std::wstring taskFileUserId(const std::wstring& tasksFolder, const std::wstring& taskPath) {
  // The path comes from registry key names and is appended to the folder as it stands, so one that
  // could lead out of the tasks folder is refused.
  if (taskPath.empty() || taskPath.front() != L'\\' || taskPath.find(L"..") != std::wstring::npos ||
      taskPath.find(L'/') != std::wstring::npos) {
    return std::wstring();
  }
  Handle file(CreateFileW((tasksFolder + taskPath).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 2 || size.QuadPart > kMaxBytes) {
    return std::wstring();
  }
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) || read != bytes.size()) {
    return std::wstring();
  }
  std::wstring text;
  // The size check above guarantees the two bytes tested here. FF FE marks UTF-16LE and is left
  // out of the text; anything else is taken as UTF-8.
  if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text.assign((bytes.size() - 2) / 2, L'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  } else {
    text = fromUtf8(bytes);
  }
  return xmlElementText(principalsSection(text), L"UserId");
}

}  // namespace corvantis::autostart
