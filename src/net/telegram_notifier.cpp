/*
 * Turns notices into queued messages under one mutex and delivers them from one sender thread.
 * post formats and queues; run takes the front message, sends it without the lock, then records
 * the outcome under the lock again. A retriable failure puts the message back and starts a
 * back-off, while a success ends it. Two condition variables link the threads: workReady_ wakes
 * the sender, idle_ wakes waitIdle. The constructor starts the thread and stop ends it for good,
 * so configure and post have no effect on delivery after stop.
 */
#include "net/telegram_notifier.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/json.h"
#include "core/log.h"
#include "core/shell.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/telegram_texts.h"

namespace corvantis::telegram {

namespace {

constexpr std::size_t kTokenLimit = 100;
// Caps one wait inside a pass, so a long wait asked for by the server cannot hold up the sender.
constexpr std::uint32_t kLongestRetryAfterMs = 30000;
const wchar_t kDelayedSuffix[] = L" (delayed)";

bool isTokenSecretChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
}

// Outside text (a refusal's description) could quote the request; the token never goes further.
std::wstring withoutSecret(std::wstring text, const std::wstring& secret) {
  // An empty secret would match at every position, and the loop below would insert characters
  // without end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::wstring::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), L"\u2026");
  }
  return text;
}

std::wstring localTimeText() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  wchar_t buffer[48];
  formatShort(buffer, L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
              local.wMinute, local.wSecond);
  return buffer;
}

// Minutes from local time to UTC, including the part of the year: a zone with Bias -60 and
// DaylightBias -60 gives -120 in summer. Where the zone has no daylight time, the plain Bias is
// used.
long localBiasMinutes() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  else if (kind == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return bias;
}

}  // namespace

// Splits at the first colon, so a second one fails as a character of the secret part. "123:" and
// ":abc" fail because one side is empty.
bool isValidBotToken(const std::wstring& token) {
  if (token.empty() || token.size() > kTokenLimit) return false;
  const std::size_t colon = token.find(L':');
  if (colon == std::wstring::npos || colon == 0 || colon + 1 == token.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (token[i] < L'0' || token[i] > L'9') return false;
  }
  for (std::size_t i = colon + 1; i < token.size(); ++i) {
    if (!isTokenSecretChar(token[i])) return false;
  }
  return true;
}

bool isValidChatId(const std::wstring& chatId) {
  return !chatId.empty() && chatId.find_first_of(L" \t/?#&") == std::wstring::npos;
}

// The sign is the reverse of the bias: -120 gives "UTC+02:00", 210 gives "UTC-03:30" and 0 gives
// "UTC+00:00".
std::wstring utcOffsetText(long biasMinutes) {
  const long minutes = std::labs(biasMinutes);
  wchar_t buffer[48];
  formatShort(buffer, L"UTC%lc%02ld:%02ld", biasMinutes <= 0 ? L'+' : L'-', minutes / 60, minutes % 60);
  return buffer;
}

// The stop event is manual-reset: once set it stays set, so each later pause ends at once.
Notifier::Notifier(SendFunction sendFunction, Clock clock)
    : appName(L"Corvantis"),
      computer(computerName()),
      sendFunction_(std::move(sendFunction)),
      clock_(std::move(clock)),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // Started in the body, when all members exist, because run uses the mutex and the queue
  // immediately.
  thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() { stop(); }

// Message age and back-off are measured with this; now() serves the cooldown and the times in the
// status.
std::uint64_t Notifier::tick() const { return clock_.tickMs ? clock_.tickMs() : GetTickCount64(); }

std::uint64_t Notifier::now() const { return clock_.fileTime ? clock_.fileTime() : nowFileTime(); }

// With an injected pause the time has already been spent there, so the event is only looked at (0
// ms). Without one, the wait on the event is the pause itself.
bool Notifier::pause(std::uint32_t ms) {
  if (clock_.pause && !clock_.pause(ms)) return false;
  const DWORD realMs = clock_.pause ? 0 : ms;
  return WaitForSingleObject(stopEvent_.get(), realMs) == WAIT_TIMEOUT;
}

void Notifier::configure(bool enabled, const std::wstring& botToken, const std::wstring& chatId,
                         std::uint64_t cooldown) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    botToken_ = trim(botToken);
    chatId_ = trim(chatId);
    cooldown_ = cooldown;
    active_ = enabled && !botToken_.empty() && !chatId_.empty();
    if (!active_) queue_.clear();
    // Lets kept messages try the new settings at once. unreachable_ stays set, so that pass makes
    // a single attempt and a success is still logged as the end of the outage.
    nextAttempt_ = 0;
  }
  workReady_.notify_all();
  idle_.notify_all();
}

// Needs mutex_ held. Only successful deliveries are in lastSent_, so a failed message does not
// suppress its repeats. With a cooldown of 600,000,000 (60 s), a repeat after 59 s is suppressed
// and one after exactly 60 s is not.
bool Notifier::sentRecentlyLocked(const std::wstring& key) const {
  if (key.empty() || cooldown_ == 0) return false;
  auto it = lastSent_.find(key);
  // Unsigned: a time in the future reads as long ago.
  return it != lastSent_.end() && now() - it->second < cooldown_;
}

// Needs mutex_ held. Urgent messages always form the front part of the queue; inserting at this
// position keeps that true and keeps urgent ones in order of posting.
std::deque<Notifier::Item>::iterator Notifier::firstOrdinaryLocked() {
  return std::find_if(queue_.begin(), queue_.end(), [](const Item& i) { return !i.urgent; });
}

bool Notifier::post(const Notice& notice, bool force) {
  // Formatting can be long for notices with many fields: before the lock.
  const std::wstring text = formatMessage(notice, appName, computer, localTimeText(), utcOffsetText(localBiasMinutes()));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || stopping_) return false;
    if (!force && sentRecentlyLocked(notice.key)) {
      ++counters_.suppressed;
      return false;
    }
    // Room is made by dropping the oldest ordinary message. When all are urgent, a new urgent one
    // replaces the newest of them, and a new ordinary one is refused.
    if (queue_.size() >= kQueueLimit) {
      auto firstOrdinary = firstOrdinaryLocked();
      if (firstOrdinary != queue_.end()) {
        queue_.erase(firstOrdinary);
      } else if (notice.urgent) {
        queue_.pop_back();
      } else {
        ++counters_.dropped;
        return false;
      }
      ++counters_.dropped;
    }
    Item item{notice.key, text, notice.urgent, force, tick(), false};
    if (notice.urgent) queue_.insert(firstOrdinaryLocked(), std::move(item));
    else queue_.push_back(std::move(item));
    // Ends the back-off for the whole queue: the sender starts with the front message, which may
    // be an older one.
    if (notice.urgent || force) nextAttempt_ = 0;
  }
  workReady_.notify_one();
  return true;
}

Notifier::Status Notifier::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool Notifier::waitIdle(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  idle_.wait_until(lock, deadline, [&] {
    // After stop nothing more is delivered, so waiting ends; the return value below still tells
    // whether the queue really ran empty.
    if (stopping_) return true;
    // The message being delivered is no longer in the queue, so an empty queue alone does not mean
    // idle.
    if (busy_) return false;
    // Kept messages cannot go out before their back-off ends: no point in waiting for them.
    return queue_.empty() || (unreachable_ && nextAttempt_ > tick());
  });
  return queue_.empty() && !busy_;
}

bool Notifier::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ && !stopping_;
}

void Notifier::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Set before the POST is cut, so that run counts the aborted message as failed instead of
    // keeping it. The lock must be free again before the join, because run needs it to finish.
    stopping_ = true;
    queue_.clear();
  }
  SetEvent(stopEvent_.get());
  workReady_.notify_all();
  idle_.notify_all();
  // Aborts a POST in flight; the group stays cancelled, so no later POST can start.
  http::cancelAll(cancel_);
  if (thread_.joinable()) thread_.join();
}

SendResult Notifier::deliver(const std::wstring& botToken, const std::wstring& chatId, const std::wstring& text) {
  return sendFunction_ ? sendFunction_(botToken, chatId, text) : send(botToken, chatId, text);
}

// Each turn does one thing: give up old messages, wait, discard a repeat, or deliver one message.
// It then starts over, since the state can change whenever the lock is released.
void Notifier::run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;

    // Kept messages die 24 hours after their post.
    const std::uint64_t current = tick();
    const auto expired = [&](const Item& item) {
      // Only messages marked by a failed pass can expire; one that merely waits its turn does not.
      return item.delayed && current - item.postedTick >= schedule_.giveUpMs;
    };
    const auto givenUp = static_cast<std::uint64_t>(std::count_if(queue_.begin(), queue_.end(), expired));
    if (givenUp > 0) {
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(), expired), queue_.end());
      counters_.failed += givenUp;
      // With nothing left to retry the outage is forgotten: the next post gets the full set of
      // attempts, and a new failure is logged again.
      if (queue_.empty()) {
        unreachable_ = false;
        backoffStep_ = 0;
      }
      // Copied under the lock but called without it, so the callback may use methods that lock,
      // such as status().
      std::function<void()> changed = onChange;
      lock.unlock();
      logError(L"Telegram: " + std::to_wstring(givenUp) +
               L" message(s) could not be delivered for too long and were given up.");
      idle_.notify_all();
      if (changed) changed();
      continue;
    }

    if (queue_.empty() || (unreachable_ && current < nextAttempt_)) {
      idle_.notify_all();
      if (queue_.empty()) {
        workReady_.wait(lock);
      } else {
        std::uint64_t waitMs = nextAttempt_ - current;
        // An injected tickMs can jump ahead while this real wait goes on; the cap makes the sender
        // read it again in time.
        if (clock_.pollMs != 0) waitMs = std::min<std::uint64_t>(waitMs, clock_.pollMs);
        workReady_.wait_for(lock, std::chrono::milliseconds(waitMs));
      }
      continue;
    }

    Item item = std::move(queue_.front());
    queue_.pop_front();
    // A burst of posts with one key delivers the first and drops the rest here.
    if (!item.force && sentRecentlyLocked(item.key)) {
      ++counters_.suppressed;
      idle_.notify_all();
      continue;
    }
    busy_ = true;
    // Copies, because configure may change the settings while the lock is released; this pass
    // finishes with the old ones.
    const std::wstring token = botToken_;
    const std::wstring chatId = chatId_;
    const RetrySchedule schedule = schedule_;
    const bool wasUnreachable = unreachable_;
    lock.unlock();

    std::wstring text = item.text;
    // Added to a copy, so another pass does not append it twice, and left out where it would
    // exceed the message limit.
    if (item.delayed && text.size() + wcslen(kDelayedSuffix) <= kMessageLimit) text += kDelayedSuffix;
    // By default three attempts with 2 s and 5 s between them. During an outage one attempt is
    // enough, as the back-off does the spacing. The last attempt leaves the loop before
    // quickDelaysMs is indexed.
    const std::size_t attempts = wasUnreachable ? 1 : schedule.quickDelaysMs.size() + 1;
    SendResult result;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
      result = deliver(token, chatId, text);
      if (result.error.empty() || result.permanent || attempt + 1 == attempts) break;
      const std::uint32_t waitMs = result.retryAfterMs != 0 ? std::min(result.retryAfterMs, kLongestRetryAfterMs)
                                                            : schedule.quickDelaysMs[attempt];
      if (!pause(waitMs)) break;
    }
    // Done before the text reaches lastError or the log.
    result.error = withoutSecret(result.error, token);

    lock.lock();
    busy_ = false;
    const std::uint64_t at = now();
    bool cameBack = false;
    bool outageBegan = false;
    std::size_t kept = 0;
    if (result.error.empty()) {
      ++counters_.sent;
      counters_.lastDelivery = at;
      if (!item.key.empty()) {
        lastSent_[item.key] = at;
        // Bounds the map: the key past the limit empties it, itself included, and the cooldown
        // starts afresh for all keys.
        if (lastSent_.size() > kRepeatKeysLimit) lastSent_.clear();
      }
      cameBack = unreachable_;
      unreachable_ = false;
      backoffStep_ = 0;
      nextAttempt_ = 0;
    } else if (!result.permanent && !stopping_ && active_) {
      // Kept messages are not counted as failed here; that happens only when they are given up.
      counters_.lastFailure = at;
      counters_.lastError = result.error;
      item.delayed = true;
      // The others wait for the same outage, so they also get the suffix and the age limit.
      for (Item& queued : queue_) queued.delayed = true;
      // Back where it was: ahead of everything when urgent, else ahead of the ordinary ones.
      if (queue_.size() < kQueueLimit) {
        if (item.urgent) queue_.push_front(std::move(item));
        else queue_.insert(firstOrdinaryLocked(), std::move(item));
      } else {
        // Posts refilled the queue during the pass, so one message is lost: the oldest ordinary
        // one if an urgent item can take its place, otherwise the item itself.
        ++counters_.dropped;
        if (item.urgent) {
          auto firstOrdinary = firstOrdinaryLocked();
          if (firstOrdinary != queue_.end()) {
            queue_.erase(firstOrdinary);
            queue_.push_front(std::move(item));
          }
        }
      }
      outageBegan = !unreachable_;
      unreachable_ = true;
      // Successive failed passes use steps 0, 1, 2, 2 and so on: 30 s, 2 min, then 10 min each
      // time.
      const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(backoffStep_),
                                                     schedule.backoffMs.empty() ? 0 : schedule.backoffMs.size() - 1);
      nextAttempt_ = tick() + (schedule.backoffMs.empty() ? 0 : schedule.backoffMs[step]);
      ++backoffStep_;
      kept = queue_.size();
    } else {
      // Reached by a permanent refusal, or by any failure after stop or after the notifier was
      // switched off. The back-off state is left as it was.
      ++counters_.failed;
      counters_.lastFailure = at;
      counters_.lastError = result.error;
    }
    std::function<void()> changed = onChange;
    lock.unlock();

    if (outageBegan) {
      logError(L"Telegram: a message could not be delivered (" + result.error + L"). " + std::to_wstring(kept) +
               L" message(s) are kept and sent when Telegram can be reached again.");
    } else if (cameBack) {
      logGood(L"Telegram can be reached again: the messages that waited are being sent, marked as delayed.");
    }
    idle_.notify_all();
    if (changed) changed();
  }
}

// Uses no state guarded by mutex_. Invalid settings are permanent errors, found before anything is
// sent; a transport error stays retriable.
SendResult Notifier::send(const std::wstring& botToken, const std::wstring& chatId, const std::wstring& text) {
  SendResult result;
  if (!isValidBotToken(botToken)) {
    result.error = L"The bot token is not valid (it looks like 123456789:ABC\u2026).";
    result.permanent = true;
    return result;
  }
  if (!isValidChatId(chatId)) {
    result.error = L"The chat ID is not valid.";
    result.permanent = true;
    return result;
  }
  // The text is read as HTML, so the caller must have escaped the special characters it does not
  // mean as markup.
  const std::string body = "{\"chat_id\":" + json::quote(toUtf8(chatId)) + ",\"text\":" + json::quote(toUtf8(text)) +
                           ",\"parse_mode\":\"HTML\",\"disable_web_page_preview\":true}";
  const endpoints::Endpoint api = endpoints::telegram();
  std::string answer;
  std::uint32_t status = 0;
  const std::wstring error = http::postJson(api.host, L"/bot" + botToken + L"/sendMessage", body, L"application/json",
                                            kAnswerLimit, answer, status, &cancel_, api.port, api.secure);
  if (!error.empty()) {
    result.error = L"Telegram could not be reached: " + error;
    return result;
  }
  json::Value reply;
  const bool parsed = json::parse(answer, reply);
  const json::Value& ok = reply.member("ok");
  // Success is judged by the answer's "ok", not the HTTP status: a 200 with a body that is not
  // JSON counts as a retriable refusal.
  if (parsed && ok.kind == json::Value::Boolean && ok.boolean) return result;

  const json::Value& description = reply.member("description");
  std::wstring why = parsed && description.kind == json::Value::String ? fromUtf8(description.string) : std::wstring();
  result.error = L"Telegram refused the message" + (why.empty() ? std::wstring() : L": " + why) + L" (HTTP " +
                 std::to_wstring(status) + L").";
  result.permanent = status == 400 || status == 401 || status == 403 || status == 404;
  if (status == 429 && parsed) {
    // At least a second, also when the answer names no wait.
    const json::Value& retryAfter = reply.member("parameters").member("retry_after");
    double seconds = retryAfter.kind == json::Value::Number ? retryAfter.number : 0.0;
    // Written as a negation so that NaN also becomes one second.
    if (!(seconds >= 1.0)) seconds = 1.0;
    // Keeps the product within 32 bits: 4.0e6 s is 4,000,000,000 ms, below 4,294,967,295.
    if (seconds > 4.0e6) seconds = 4.0e6;
    result.retryAfterMs = static_cast<std::uint32_t>(seconds * 1000.0);
  }
  return result;
}

}  // namespace corvantis::telegram
