/*
 * Builds and moves notices. Both move operations pass each text through takeText and swap the
 * field list for an empty one, so a spent notice holds no texts and no fields.
 */
#include "core/notice.h"

#include <utility>

namespace corvantis {

namespace {

// Takes the contents and leaves the source empty whatever the library's move does.
std::wstring takeText(std::wstring& text) noexcept {
  std::wstring taken = std::move(text);
  text.clear();
  return taken;
}

}  // namespace

// A null topic becomes an empty text. The fields start empty and urgent starts false, from the
// member defaults.
Notice::Notice(const wchar_t* topic, std::int32_t level, std::wstring text, std::wstring hint, std::wstring key)
    : topic(topic ? topic : L""), level(level), text(std::move(text)), hint(std::move(hint)), key(std::move(key)) {}

Notice::Notice(Notice&& other) noexcept
    : topic(takeText(other.topic)),
      level(other.level),
      text(takeText(other.text)),
      fields(std::exchange(other.fields, {})),
      hint(takeText(other.hint)),
      key(takeText(other.key)),
      urgent(other.urgent) {}

Notice& Notice::operator=(Notice&& other) noexcept {
  if (this != &other) {
    topic = takeText(other.topic);
    level = other.level;
    text = takeText(other.text);
    fields = std::exchange(other.fields, {});
    hint = takeText(other.hint);
    key = takeText(other.key);
    urgent = other.urgent;
  }
  return *this;
}

// A null label becomes an empty text. Fields keep the order of the calls, and an empty value is
// stored too.
void Notice::addField(const wchar_t* label, std::wstring value) {
  fields.push_back(NoticeField{label ? label : L"", std::move(value)});
}

}  // namespace corvantis
