// Shared by the rule store tests: a store on a private data folder, program files to hash, and a
// view of the log lines written since the test began.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule_store.h"
#include "core/hashing.h"
#include "core/log.h"
#include "support/temp_folder.h"

namespace corvantis::test {

// The log lines written after the watch was made.
class LogWatch {
 public:
  LogWatch() { Log::instance().linesSince(~0ull, first_, next_); }
  std::vector<LogLine> lines() const {
    std::uint64_t first = 0;
    std::uint64_t next = 0;
    return Log::instance().linesSince(next_, first, next);
  }
  // Number of new lines whose text begins with the prefix.
  int count(const std::wstring& prefix) const {
    int n = 0;
    for (const LogLine& line : lines())
      if (line.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool has(const std::wstring& text) const {
    for (const LogLine& line : lines())
      if (line.text == text) return true;
    return false;
  }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t next_ = 0;
};

class RuleStoreFixture : public ::testing::Test {
 protected:
  RuleStoreFixture() : store(data.path()) {
    store.onChanged = [this] { ++changes; };
    CreateDirectoryW(programs().c_str(), nullptr);
  }

  std::wstring rulesPath() const { return data.path() + L"\\rules.tsv"; }
  std::wstring knownGoodPath() const { return data.path() + L"\\knowngood.txt"; }
  std::wstring programs() const { return data.path() + L"\\programs"; }
  std::string rulesBytes() const { return readFileBytes(rulesPath()); }
  bool fileExists(const std::wstring& path) const { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  // A program file with its own content; returns its path.
  std::wstring makeProgram(const std::wstring& name, const std::string& content = std::string()) {
    std::wstring path = programs() + L"\\" + name;
    EXPECT_TRUE(writeFileBytes(path, content.empty() ? "MZ program " + std::string(name.begin(), name.end()) : content));
    return path;
  }
  static std::wstring sha256Of(const std::wstring& path) { return hashFileAtPath(path).sha256; }
  static std::string narrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }
  // rules.tsv as the store writes it: the lines between the opening and the closing line.
  static std::string rulesFile(const std::string& lines) { return framedFileText(kRulesFileEnds, lines); }
  // One rules.tsv line with CR LF.
  static std::string ruleLine(const std::string& word, const std::wstring& sha256, const std::wstring& path,
                              const std::string& note = std::string(), const std::string& flag = std::string()) {
    std::string line = word + "\t" + narrow(sha256) + "\t\t" + narrow(path) + "\t" + note;
    if (!flag.empty()) line += "\t" + flag;
    return line + "\r\n";
  }

  ScopedDataDir data;
  RuleStore store;
  int changes = 0;
};

}  // namespace corvantis::test
