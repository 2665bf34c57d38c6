// The text of one Telegram message, in the Bot API's HTML parse mode, made from a notice: a bold
// title with the product name, the level, the computer, the topic, the main text, as many detail
// fields as fit, the action to take and the local time. Everything a notice brings is cleaned of
// control characters, shortened and escaped; the whole message never exceeds the Bot API's limit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/notice.h"

namespace corvantis::telegram {

// The Bot API's limit for one message, in UTF-16 code units.
constexpr std::size_t kMessageLimit = 4096;
// Limits of the parts, each including the ellipsis of a shortened text.
constexpr std::size_t kLabelLimit = 60;
constexpr std::size_t kValueLimit = 300;
constexpr std::size_t kTextLimit = 1000;
constexpr std::size_t kHintLimit = 600;

// The whole message, at most kMessageLimit code units. `time` and `offset` are the local time
// ("2025-01-31 08:05:12") and its offset from UTC ("UTC+02:00").
std::wstring formatMessage(const Notice& notice, const std::wstring& productName, const std::wstring& computerName,
                           const std::wstring& time, const std::wstring& offset);

// CR, LF and TAB become blanks, other control characters below U+0020 go; then trimmed.
std::wstring cleanText(const std::wstring& text);
// &, <, > and the double quote as HTML entities; nothing else changes.
std::wstring escapeHtml(const std::wstring& text);
// At most `limit` code units: a longer text keeps its start and ends with "…", never splitting
// a surrogate pair. A limit of 0 gives "…" alone.
std::wstring shorten(const std::wstring& text, std::size_t limit);
// The first `limit` code units of finished HTML, cut back further so that no entity, tag or
// surrogate pair is left unfinished (the Bot API refuses such a message for good).
std::wstring cutHtml(const std::wstring& html, std::size_t limit);

// A detail field ready for the message: cleaned and shortened, not yet escaped.
struct PreparedField {
  std::wstring label;
  std::wstring value;
};

// The message from its prepared parts, showing the first `shown` fields and a "… N more" line
// for the rest.
std::wstring composeMessage(const std::wstring& head, const Notice& notice, const std::vector<PreparedField>& fields,
                            const std::wstring& foot, std::size_t shown, const std::wstring& mainText);

}  // namespace corvantis::telegram
