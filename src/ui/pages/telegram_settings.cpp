// The Telegram settings of the Notifications page: saving the bot token and chat ID (the token only
// as the user typed it, checked for its form first), the test message and the status line.
#include <windows.h>

#include "config/secret_text.h"
#include "core/log.h"
#include "core/text.h"
#include "net/telegram_notifier.h"
#include "ui/view_impl.h"

namespace corvantis {

void View::Impl::saveTelegramSettings() {
  Settings& s = config->settings;
  std::wstring token;
  if (std::optional<std::wstring> typed = editedSecretField(1008)) {
    token = trim(*typed);
    wipeString(*typed);
  } else {
    token = s.botToken;
  }
  const std::wstring chat = trimmedWindowText(controlWindow(1009));
  // A connected window holds only the service's mark that a token is stored, never the token.
  const bool heldByService = !secretEdited[1] && token == kSecretHeldMark;
  if (!token.empty() && !heldByService && !telegram::isValidBotToken(token)) {
    wipeString(token);
    showMessage(L"Check the bot token",
                L"A bot token looks like 123456789:ABCdef\u2026 (digits, a colon, then letters, digits, - and _). "
                L"@BotFather shows it when you create the bot.",
                L"Close", L"", false, 14);
    return;
  }
  const bool turnOn = (s.botToken.empty() || s.chatId.empty()) && !token.empty() && !chat.empty();
  s.botToken = token;
  wipeString(token);
  s.chatId = chat;
  if (turnOn) s.telegramEnabled = true;
  if (!saveSettings(false)) return;
  secretEdited[1] = false;
  syncSettingsControls();
  if (callbacks.settingsChanged) callbacks.settingsChanged();
  logInfo(s.botToken.empty() ? L"Telegram bot removed" : L"Telegram settings saved");
  syncToolbar();
  InvalidateRect(window, nullptr, FALSE);
}

void View::Impl::sendTelegramTest() {
  if (callbacks.telegramTest && callbacks.telegramTest()) {
    logInfo(L"Telegram test message queued");
  } else {
    showMessage(L"Telegram is not set up",
                L"Turn on Telegram notifications and save a bot token and a chat ID first.", L"Close", L"", false, 14);
  }
  InvalidateRect(window, &telegramStatusRect, FALSE);
}

std::pair<std::wstring, COLORREF> View::Impl::telegramStatusText() {
  const Settings& s = config->settings;
  if (s.botToken.empty() || s.chatId.empty()) {
    return {L"Not set up: save a bot token and a chat ID.",
            s.telegramEnabled ? palette[pal::warning] : palette[pal::mutedText]};
  }
  if (!s.telegramEnabled) return {L"Off: nothing is sent.", palette[pal::mutedText]};
  const telegram::Notifier::Status status =
      callbacks.telegramStatus ? callbacks.telegramStatus() : telegram::Notifier::Status();
  if (status.lastFailure != 0 && status.lastFailure >= status.lastDelivery) {
    return {L"Last message failed: " + status.lastError, palette[pal::danger]};
  }
  if (status.lastDelivery != 0) {
    return {L"Last message sent " + formatFileTime(status.lastDelivery) + L" \u00B7 " + formatCount(status.sent) +
                L" sent since Corvantis started",
            palette[pal::success]};
  }
  return {L"On. Nothing sent yet since Corvantis started.", palette[pal::mutedText]};
}

}  // namespace corvantis
