// Shared set-up of the hijack tests: HKLM and HKU pointed at scratch keys, a scan context over
// them, and small lookups in the entries a scanner found.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "autostart/hijacks/scan_context.h"
#include "core/text.h"
#include "support/scratch_registry_roots.h"

namespace corvantis::autostart::test {

using corvantis::test::ScratchRegistryRoots;

inline constexpr wchar_t kUserSid[] = L"S-1-5-21-7-7-7-1001";

// A hijack entry as the actions and resolution see it: kind, source, key, flags and sid.
inline Entry entryOf(const std::wstring& source, const std::wstring& key, std::uint32_t flags = 0,
                     const std::wstring& sid = L"") {
  Entry entry;
  entry.kind = Kind::Hijacks;
  entry.source = source;
  entry.key = key;
  entry.sid = sid;
  entry.flags = flags;
  return entry;
}

class HijackRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = std::make_unique<ScratchRegistryRoots>(L"hijack");
    ASSERT_TRUE(roots_->ready());
  }
  void TearDown() override {
    current_.reset();
    ctx_.reset();
    roots_.reset();
  }

  // A context over the scratch roots (users as they stand now), made the scan of this thread.
  Ctx& ctx() {
    if (!ctx_) {
      ctx_ = std::make_unique<Ctx>();
      current_ = std::make_unique<CurrentScan>(*ctx_);
    }
    return *ctx_;
  }

  const Entry* find(const std::wstring& source, const std::wstring& key) {
    for (const Entry& entry : ctx().entries) {
      if (entry.source == source && equalsNoCase(entry.key, key)) return &entry;
    }
    return nullptr;
  }
  std::vector<const Entry*> all(const std::wstring& source) {
    std::vector<const Entry*> found;
    for (const Entry& entry : ctx().entries) {
      if (entry.source == source) found.push_back(&entry);
    }
    return found;
  }
  bool unreadHas(const std::wstring& prefix) {
    for (const std::wstring& item : ctx().unread) {
      if (item == prefix) return true;
    }
    return false;
  }

  static bool set(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    return ScratchRegistryRoots::setString(root, path, name, text);
  }

  std::unique_ptr<ScratchRegistryRoots> roots_;
  std::unique_ptr<Ctx> ctx_;
  std::unique_ptr<CurrentScan> current_;
};

}  // namespace corvantis::autostart::test
