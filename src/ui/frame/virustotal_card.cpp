// The VirusTotal card of the Connectors page: the key's state line, three tiles (today's quota, this
// month's quota, this run's lookups), the run line and the usage line, with the short formatters
// they need.
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "core/text.h"
#include "net/endpoints.h"
#include "ui/view_impl.h"

namespace corvantis {

// Below 10000 the number is written in full, and a negative one becomes 0. Above that one decimal
// is kept unless it is zero: 12345 gives 12.3K, 20000 gives 20.0K and then 20K, and 1500000 gives
// 1.5M.
std::wstring View::Impl::shortCount(std::int64_t count) {
  if (count < 10000) return formatCount(static_cast<std::uint64_t>(std::max<std::int64_t>(0, count)));
  wchar_t buffer[48];
  if (count < 1000000) {
    swprintf(buffer, 48, L"%.1fK", count / 1000.0);
  } else {
    swprintf(buffer, 48, L"%.1fM", count / 1000000.0);
  }
  std::wstring text = buffer;
  // The format leaves a single decimal, so ".0" can only be the whole fraction, and erasing two
  // characters leaves the unit letter in place.
  const std::size_t zero = text.find(L".0");
  if (zero != std::wstring::npos) text.erase(zero, 2);
  return text;
}

// Counts whole minutes and ignores the seconds, so the result runs from 1440 down to 1 and does
// not reach 0. 21:15 leaves 1440 - 1260 - 15 = 165, shown as 2 h 45 min; 23:30 gives 30 min, and
// 00:00 gives 24 h 0 min.
std::wstring View::Impl::timeToUtcMidnight(const SYSTEMTIME& utc) {
  const int minutes = 1440 - utc.wHour * 60 - utc.wMinute;
  if (minutes < 60) return std::to_wstring(minutes) + L" min";
  return std::to_wstring(minutes / 60) + L" h " + std::to_wstring(minutes % 60) + L" min";
}

// Reads the clock for the overload above, which takes the time as a parameter and so gives the
// same answer for the same input.
std::wstring View::Impl::timeToUtcMidnight() {
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  return timeToUtcMidnight(utc);
}

std::wstring View::Impl::quotaTileText(std::int64_t used, std::int64_t allowed, bool keySaved) const {
  // A negative count or a limit of 0 means the numbers are not known, and then no figures are
  // shown.
  if (used >= 0 && allowed > 0) return shortCount(used) + L" / " + shortCount(allowed);
  const VirusTotalStatus& v = virusTotalStatus;
  // The dash stands for a number that cannot be had as things are: no key, a refused key or a
  // failed read. The dots below mean that the answer is still awaited.
  if (!keySaved || v.keyRejected || v.quotaFailed) return L"\u2014";
  return L"\u2026";
}

// The first matching line wins, from what blocks every lookup down to the normal state. The colour
// is a palette index, which paintVirusTotalCard looks up when it draws, so the line follows the
// current theme.
View::Impl::CardLine View::Impl::virusTotalStateLine(bool keySaved) const {
  const VirusTotalStatus& v = virusTotalStatus;
  if (!keySaved) return {L"Add a free key to turn on the VirusTotal rules.", pal::warning};
  if (v.keyRejected) return {L"VirusTotal rejected this key: copy it again and save.", pal::danger};
  // The month is tested before the day: with both used up, naming the daily reset would promise
  // lookups too early.
  if (v.monthlyUsed >= 0 && v.monthlyAllowed >= 1 && v.monthlyUsed >= v.monthlyAllowed) {
    return {L"Monthly quota used up: lookups wait until the 1st (00:00 UTC).", pal::danger};
  }
  if (v.dailyUsed >= 0 && v.dailyAllowed >= 1 && v.dailyUsed >= v.dailyAllowed) {
    return {L"Daily quota used up: lookups wait for the reset in " + timeToUtcMidnight() + L".", pal::warning};
  }
  // Covers a quota reported as used up while the counts above are unknown or still below their
  // limits.
  if (v.quotaExhausted) return {L"VirusTotal says a quota is used up; lookups are retried every minute.", pal::warning};
  if (v.queued > 0) {
    return {formatCount(static_cast<std::uint64_t>(v.queued)) + (v.queued == 1 ? L" hash" : L" hashes") +
                L" waiting for a free slot (4 lookups per minute).",
            pal::mutedText};
  }
  return {L"Key saved. Only SHA-256 hashes are sent, never files; 4 lookups per minute.", pal::mutedText};
}

View::Impl::CardLine View::Impl::virusTotalRunLine(bool keySaved) const {
  const VirusTotalStatus& v = virusTotalStatus;
  if (!keySaved) {
    return {std::wstring(L"Free key: sign in at ") + endpoints::virusTotal().host + L" \u203A your profile \u203A API key.",
            pal::mutedText};
  }
  // Raises negative counters to 0 before the unsigned cast, as in shortCount.
  auto count = [](std::int64_t n) { return formatCount(static_cast<std::uint64_t>(std::max<std::int64_t>(0, n))); };
  std::wstring run = L"This run: " + count(v.found) + L" known \u00B7 " + count(v.notFound) + L" unknown \u00B7 " +
                     count(v.flagged) + L" flagged \u00B7 " + count(v.cacheHits) + L" from cache";
  // Retries and failures are added only when there were some, which keeps the usual line short.
  if (v.rateLimited > 0) run += L" \u00B7 " + count(v.rateLimited) + L" retried";
  if (v.errors > 0) run += L" \u00B7 " + count(v.errors) + L" failed";
  return {run, pal::secondaryText};
}

std::wstring View::Impl::virusTotalUsageLine(bool keySaved) const {
  const VirusTotalStatus& v = virusTotalStatus;
  if (!keySaved) return L"Free tier: 4 lookups/min, 500/day, not for commercial use.";
  if (v.keyRejected) return std::wstring(L"Your key is at ") + endpoints::virusTotal().host + L"/gui/my-apikey.";
  if (v.quotaFailed) return L"Could not read the key's usage from VirusTotal; trying again every minute.";
  // A quotaTime of 0 means no usage was read yet, so there is no time to show.
  if (v.quotaTime == 0) return L"Reading the key's usage from VirusTotal\u2026";
  // quotaTime is a UTC file time in one 64-bit number; FILETIME wants its low and high halves
  // apart. It is turned into local time for the clock, while the reset stays tied to midnight UTC.
  const FILETIME utc{static_cast<DWORD>(v.quotaTime & 0xFFFFFFFF), static_cast<DWORD>(v.quotaTime >> 32)};
  FILETIME local{};
  SYSTEMTIME st{};
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &st);
  wchar_t clock[16];
  swprintf(clock, 16, L"%02u:%02u", st.wHour, st.wMinute);
  return std::wstring(L"All tools on this key \u00B7 updated ") + clock + L" \u00B7 daily reset in " + timeToUtcMidnight();
}

std::array<View::Impl::VirusTotalTile, 3> View::Impl::virusTotalTiles(bool keySaved) const {
  const VirusTotalStatus& v = virusTotalStatus;
  // The outer braces belong to std::array and the inner ones to the array inside it. The used and
  // allowed numbers are passed on unclamped, so that painting can still tell unknown (negative)
  // from zero.
  return {{
      {L"TODAY", quotaTileText(v.dailyUsed, v.dailyAllowed, keySaved), L"", true, v.dailyUsed, v.dailyAllowed},
      {L"THIS MONTH", quotaTileText(v.monthlyUsed, v.monthlyAllowed, keySaved), L"", true, v.monthlyUsed,
       v.monthlyAllowed},
      {L"CORVANTIS",
       formatCount(static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.requests))) +
           (v.requests == 1 ? L" lookup" : L" lookups"),
       L"0 files uploaded", false, 0, 0},
  }};
}

// Draws into rectangles the layout has already worked out (vtStateRect, vtTiles, vtTileParts,
// vtRunLine, vtUsageLine) and takes the texts from the functions above.
void View::Impl::paintVirusTotalCard(Canvas& canvas) {
  const bool keySaved = !config->settings.virusTotalKey.empty();

  // State line, while the key field shows.
  HWND field = controlWindow(719);
  if (field && IsWindowVisible(field)) {
    const CardLine state = virusTotalStateLine(keySaved);
    canvas.drawText(state.text, vtStateRect, 1, palette[state.colour], textflag::wrap | textflag::middle);
  }

  // Tiles.
  const std::array<VirusTotalTile, 3> tiles = virusTotalTiles(keySaved);
  for (int i = 0; i < 3; ++i) {
    const VirusTotalTileParts& t = vtTileParts[i];
    const RECT& R = vtTiles[i];
    // An empty rectangle means the tile has no place in the current layout.
    if (R.right <= R.left) continue;
    canvas.fillRoundRect(R, scalef(10), palette[pal::windowBackground]);
    canvas.strokeRoundRect(R, scalef(10), palette[pal::hairline], 1.0f);
    canvas.drawText(tiles[i].label, t.label, 0, palette[pal::mutedText], textflag::wrap);
    canvas.drawText(tiles[i].value, t.value, t.valueFont, palette[pal::text], textflag::wrap);
    if (tiles[i].hasQuota) {
      const RECT& track = t.below;
      canvas.fillRoundRect(track, scalef(2), palette[pal::hairline]);
      // With unknown numbers only the empty track is drawn.
      if (tiles[i].used >= 0 && tiles[i].allowed > 0) {
        // Divided as doubles, since whole numbers would give 0 until the limit is reached. The cap
        // at 1.0 keeps the bar inside its track when more was used than allowed.
        const double ratio = std::min(1.0, static_cast<double>(tiles[i].used) / static_cast<double>(tiles[i].allowed));
        // 400 of 500 is 0.8 and already takes the warning colour; the danger colour comes only at
        // the full quota.
        const int colour = ratio >= 1.0 ? pal::danger : (ratio >= 0.8 ? pal::warning : pal::info);
        if (tiles[i].used > 0) {
          // Small use stays visible: 1 of 500 on a track 200 wide works out at 0 pixels and is
          // raised to scale(4). A count of 0 draws no bar at all, hence the test above.
          const int filled = std::max(scale(4), static_cast<int>((track.right - track.left) * ratio));
          canvas.fillRoundRect(RECT{track.left, track.top, track.left + filled, track.bottom}, scalef(2), palette[colour]);
        }
      }
    } else {
      canvas.drawText(tiles[i].caption, t.below, 1, palette[pal::success], textflag::wrap);
    }
  }

  const CardLine run = virusTotalRunLine(keySaved);
  canvas.drawText(run.text, vtRunLine, 1, palette[run.colour], textflag::wrap | textflag::middle);
  canvas.drawText(virusTotalUsageLine(keySaved), vtUsageLine, 1, palette[pal::mutedText],
                  textflag::wrap | textflag::middle);
}

}  // namespace corvantis
