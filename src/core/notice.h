// A notice: one user-facing event told in a few lines (heading word, seriousness, what happened,
// what to do, labelled facts) with the key by which repeats of the same event are recognised.
// Notices are built by the catalogue (host/notice_catalogue.h) and rendered as Telegram messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

// One labelled fact. A field with an empty value is left out when the message is rendered, so
// builders add their fields unconditionally.
struct NoticeField {
  std::wstring label;  // a short constant such as "Program" or "SHA-256"
  std::wstring value;
};

struct Notice {
  // The heading word of the event's group ("Auto-Run", "Backup", "Startup", "Security", "Processes",
  // "Protection", "System", "Notifications", "Updates").
  std::wstring topic;
  // 0 information or good news, 1 warning, 2 critical ("OK", "WARNING", "CRITICAL").
  std::int32_t level = 0;
  // One or two sentences telling what happened; never empty.
  std::wstring text;
  // In the order the builder gives them; may be empty.
  std::vector<NoticeField> fields;
  // What the user can do, one sentence; may be empty.
  std::wstring hint;
  // Identity for repeat suppression; empty when the event is never suppressed.
  std::wstring key;
  // Queued ahead of ordinary notices and never dropped to make room for one (closing, signing out,
  // a fresh start).
  bool urgent = false;

  Notice() = default;
  Notice(const wchar_t* topic, std::int32_t level, std::wstring text, std::wstring hint, std::wstring key);

  Notice(const Notice&) = default;
  Notice& operator=(const Notice&) = default;
  // A moved-from notice is left with empty texts and no fields (not merely "unspecified"), so a
  // queue that moved it out can tell it is spent; level and urgent are copied.
  Notice(Notice&& other) noexcept;
  Notice& operator=(Notice&& other) noexcept;
  ~Notice() = default;

  void addField(const wchar_t* label, std::wstring value);
};

}  // namespace corvantis
