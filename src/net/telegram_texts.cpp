/*
 * Turns a notice into one HTML message that fits kMessageLimit. formatMessage cleans and shortens
 * the raw parts and builds head and foot once. It then calls composeMessage again and again, first
 * with fewer fields and then with a shorter main text, until the result fits. Texts are shortened
 * before they are escaped, so those cuts cannot split an entity; cutHtml, which works on finished
 * HTML, is the last resort. No state is kept between calls.
 */
#include "net/telegram_texts.h"

#include <algorithm>

#include "core/text.h"

namespace corvantis::telegram {

namespace {

constexpr wchar_t kEllipsis = L'\u2026';
// The main text is cut by the excess over this, a little below the limit, so one or two rounds
// usually do (escaping can make the cut text longer again).
constexpr std::size_t kFitTarget = 4088;

struct LevelMarks {
  const wchar_t* square;
  const wchar_t* word;
  const wchar_t* circle;
};

// Levels other than 1 and 2, negative ones included, get the OK marks.
LevelMarks marksFor(std::int32_t level) {
  switch (level) {
    case 2:
      return {L"\U0001F7E5", L"CRITICAL", L"\U0001F534"};
    case 1:
      return {L"\U0001F7E8", L"WARNING", L"\U0001F7E1"};
    default:
      return {L"\U0001F7E9", L"OK", L"\U0001F7E2"};
  }
}

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Nothing is shortened here, so names and topic enter the head at full length and only the final
// cutHtml bounds them.
std::wstring cleanAndEscape(const std::wstring& text) { return escapeHtml(cleanText(text)); }

}  // namespace

std::wstring cleanText(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // A blank instead of nothing keeps the words of two lines apart; CR LF gives two blanks.
    if (c == L'\r' || c == L'\n' || c == L'\t') out += L' ';
    else if (c >= 0x20) out += c;
  }
  return trim(out);
}

// The result can be up to six times as long, since one double quote becomes six code units. That
// is why formatMessage measures the composed message and not its raw parts.
std::wstring escapeHtml(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::wstring shorten(const std::wstring& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Also keeps limit - 1 below from wrapping around.
  if (limit == 0) return std::wstring(1, kEllipsis);
  // One unit is reserved for the ellipsis: a limit of 60 keeps 59 units, or 58 when the 59th is
  // the first half of a surrogate pair.
  std::size_t keep = limit - 1;
  if (keep > 0 && isHighSurrogate(text[keep - 1])) --keep;
  return text.substr(0, keep) + kEllipsis;
}

std::wstring cutHtml(const std::wstring& html, std::size_t limit) {
  if (html.size() <= limit) return html;
  std::wstring kept = html.substr(0, limit);
  if (!kept.empty() && isHighSurrogate(kept.back())) kept.pop_back();
  // Every "&" in the message starts an entity and every "<" a tag (all outside text is escaped),
  // so one that is not closed within the kept part was cut through; a bold part whose end tag was
  // cut off goes as well.
  for (;;) {
    // Each round that continues shortens the text, so the loop ends. It starts over because one
    // cut can expose another: "<b>Name &am" loses "&am" first, then the whole bold part, and ends
    // up empty.
    const std::size_t amp = kept.rfind(L'&');
    if (amp != std::wstring::npos && kept.find(L';', amp) == std::wstring::npos) {
      kept.resize(amp);
      continue;
    }
    const std::size_t open = kept.rfind(L'<');
    if (open != std::wstring::npos && kept.find(L'>', open) == std::wstring::npos) {
      kept.resize(open);
      continue;
    }
    const std::size_t bold = kept.rfind(L"<b>");
    const std::size_t boldEnd = kept.rfind(L"</b>");
    if (bold != std::wstring::npos && (boldEnd == std::wstring::npos || boldEnd < bold)) {
      kept.resize(bold);
      continue;
    }
    return kept;
  }
}

// Head and foot go in as they are and must already be escaped; labels, values and main text are
// escaped here and must not be.
std::wstring composeMessage(const std::wstring& head, const Notice& notice, const std::vector<PreparedField>& fields,
                            const std::wstring& foot, std::size_t shown, const std::wstring& mainText) {
  std::wstring message = head;
  message += marksFor(notice.level).circle;
  message += L" Message: ";
  message += escapeHtml(mainText);
  message += L"\n";
  if (!fields.empty()) {
    message += L"\n\U0001F4CB Details:\n";
    for (std::size_t i = 0; i < shown && i < fields.size(); ++i) {
      message += L"\u2022 " + escapeHtml(fields[i].label) + L": " + escapeHtml(fields[i].value) + L"\n";
    }
    // With five fields and shown at 3 this says 2 more; with shown at 0 the heading stays and this
    // line counts all fields.
    if (shown < fields.size()) message += L"\u2022 \u2026 " + std::to_wstring(fields.size() - shown) + L" more\n";
  }
  message += foot;
  return message;
}

std::wstring formatMessage(const Notice& notice, const std::wstring& productName, const std::wstring& computerName,
                           const std::wstring& time, const std::wstring& offset) {
  std::vector<PreparedField> fields;
  for (const NoticeField& field : notice.fields) {
    std::wstring value = cleanText(field.value);
    // Fields without a visible value are dropped before counting, so they never appear in the
    // "more" number.
    if (value.empty()) continue;
    fields.push_back({shorten(cleanText(field.label), kLabelLimit), shorten(value, kValueLimit)});
  }
  std::wstring mainText = shorten(cleanText(notice.text), kTextLimit);
  const std::wstring hint = cleanText(notice.hint);

  const LevelMarks marks = marksFor(notice.level);
  std::wstring head = L"<b>\U0001F6E1\uFE0F " + cleanAndEscape(productName) + L"</b>\n";
  head += marks.square;
  head += L" <b>";
  head += marks.word;
  head += L"</b>\n\n";
  head += L"\U0001F5A5\uFE0F PC: " + cleanAndEscape(computerName) + L"\n";
  head += L"\U0001F9E9 Section: " + cleanAndEscape(notice.topic) + L"\n";

  std::wstring foot = L"\n";
  if (hint.empty()) foot += L"\u2705 Action needed: None";
  else foot += L"\U0001F6E0\uFE0F Action needed: " + escapeHtml(shorten(hint, kHintLimit));
  foot += L"\n\U0001F552 Time: " + escapeHtml(time) + L" (" + escapeHtml(offset) + L")";

  // Fewer fields first (the last shown goes first), then a shorter main text.
  std::size_t shown = fields.size();
  std::wstring message = composeMessage(head, notice, fields, foot, shown, mainText);
  while (message.size() > kMessageLimit && shown > 0) {
    --shown;
    message = composeMessage(head, notice, fields, foot, shown, mainText);
  }
  while (message.size() > kMessageLimit && mainText.size() >= 2) {
    // The message is over 4096 here, so the subtraction cannot wrap. A message of 4300 with a main
    // text of 1000 gives a cut of 212 and leaves 788. The cap at size - 1 keeps the new limit at 1
    // or more, and at 1 only the ellipsis remains, which ends the loop.
    std::size_t cut = std::min(message.size() - kFitTarget, mainText.size() - 1);
    mainText = shorten(mainText, mainText.size() - cut);
    // This loop is entered only after the one above has run out of fields, hence 0.
    message = composeMessage(head, notice, fields, foot, 0, mainText);
  }
  return cutHtml(message, kMessageLimit);
}

}  // namespace corvantis::telegram
