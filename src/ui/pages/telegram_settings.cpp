// The Telegram settings of the Notifications page: the status line.
#include <windows.h>

#include "core/text.h"
#include "ui/view_impl.h"

namespace corvantis {

// Picks the text and colour of the status line by the first case that fits: setup incomplete,
// switched off, last message failed, last message sent, nothing sent yet. Incomplete setup is
// tested before the switch, so it is reported even when Telegram is off, then in the muted colour.
std::pair<std::wstring, COLORREF> View::Impl::telegramStatusText() {
  const Settings& s = config->settings;
  if (s.botToken.empty() || s.chatId.empty()) {
    return {L"Not set up: save a bot token and a chat ID.",
            s.telegramEnabled ? palette[pal::warning] : palette[pal::mutedText]};
  }
  if (!s.telegramEnabled) return {L"Off: nothing is sent.", palette[pal::mutedText]};
  const telegram::Notifier::Status status =
      callbacks.telegramStatus ? callbacks.telegramStatus() : telegram::Notifier::Status();
  // Zero means it has not happened yet; on equal times the failure is shown.
  if (status.lastFailure != 0 && status.lastFailure >= status.lastDelivery) {
    return {L"Last message failed: " + status.lastError, palette[pal::danger]};
  }
  if (status.lastDelivery != 0) {
    FILETIME utc{static_cast<DWORD>(status.lastDelivery & 0xFFFFFFFF), static_cast<DWORD>(status.lastDelivery >> 32)};
    return {L"Last message sent " + timeOfDayText(utc) + L" \u00B7 " + formatCount(status.sent) +
                L" sent since Corvantis started.",
            palette[pal::success]};
  }
  return {L"On. Nothing sent yet since Corvantis started.", palette[pal::mutedText]};
}

}  // namespace corvantis
