// The Telegram notifier: delivers short messages about what the program does to one chat through
// the Bot API's sendMessage, with the user's own bot. A post turns a notice into a message and
// queues it; one sender thread delivers the queue in order. A failed delivery is retried twice
// within seconds; while the Bot API stays unreachable the messages are kept, marked as delayed and
// tried again after 30 s, 2 min and then every 10 min, and a kept message is given up 24 hours after
// it was posted. Repeats of one event (the notice's key) within the cooldown are not sent; urgent
// notices go ahead of the others and are never pushed out of a full queue by ordinary ones.
//
// The bot token goes only into the request path to the Bot API: no log line, status or error text
// of the notifier contains it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/handle.h"
#include "core/notice.h"
#include "net/http.h"

namespace corvantis::telegram {

// The answer of one delivery attempt.
struct SendResult {
  std::wstring error;             // empty: delivered
  bool permanent = false;         // retrying cannot help
  std::uint32_t retryAfterMs = 0; // the wait the Bot API asked for; 0: none
};

struct RetrySchedule {
  std::vector<std::uint32_t> quickDelaysMs{2000, 5000};         // between the attempts of one pass
  std::vector<std::uint32_t> backoffMs{30000, 120000, 600000};  // between passes while unreachable
  std::uint64_t giveUpMs = 86'400'000;                          // a kept message lives 24 hours
};

// The Bot API's token form: a decimal bot number, ":" and ASCII letters, digits, "-" or "_",
// at most 100 characters.
bool isValidBotToken(const std::wstring& token);
// Not empty, and no blank, TAB, "/", "?", "#" or "&" (it must not change the request).
bool isValidChatId(const std::wstring& chatId);
// "UTC+02:00" for a bias of -120 minutes (the bias counts from local time to UTC).
std::wstring utcOffsetText(long biasMinutes);

// The notifier's sense of time. The program leaves it empty (GetTickCount64, the system time,
// real waits); tests drive a clock of their own so retries and back-off run without waiting.
struct NotifierClock {
  std::function<std::uint64_t()> tickMs;    // like GetTickCount64
  std::function<std::uint64_t()> fileTime;  // like nowFileTime
  // The wait between two attempts of one pass; false ends the pass. The stop event is checked
  // after it as well.
  std::function<bool(std::uint32_t ms)> pause;
  // The longest real wait of the sender before it reads tickMs again (0: no limit).
  std::uint32_t pollMs = 0;
};

class Notifier {
 public:
  using SendFunction =
      std::function<SendResult(const std::wstring& token, const std::wstring& chatId, const std::wstring& text)>;

  // What status() reports; counts since the program started.
  struct Status {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;      // failed for good, and kept messages given up
    std::uint64_t dropped = 0;     // no room in the queue
    std::uint64_t suppressed = 0;  // a repeat within the cooldown
    std::uint64_t lastDelivery = 0;  // UTC FILETIME; 0: never
    std::uint64_t lastFailure = 0;   // UTC FILETIME; 0: never
    std::wstring lastError;          // of the last failure; empty: none
  };

  using Clock = NotifierClock;

  static constexpr std::size_t kQueueLimit = 32;
  static constexpr std::size_t kRepeatKeysLimit = 2000;
  static constexpr std::uint64_t kAnswerLimit = 65536;

  // Starts the sender thread; the notifier starts inactive. Without a send function `send` is used.
  explicit Notifier(SendFunction sendFunction = {}, Clock clock = {});
  // Stops when stop has not run.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Active when enabled with a token and a chat ID (both trimmed); becoming inactive empties the
  // queue. `cooldown` is the repeat window in 100-ns units; 0 turns the repeat check off.
  void configure(bool enabled, const std::wstring& botToken, const std::wstring& chatId, std::uint64_t cooldown);
  // Queues the notice as a message. `force` skips the repeat check and ends a back-off wait; the
  // notice's own `urgent` queues it ahead of ordinary ones. False when nothing was queued.
  bool post(const Notice& notice, bool force);
  Status status() const;
  // True when the queue is empty and nothing is being delivered; waits up to `ms` for that, but not
  // while kept messages wait for their back-off (0: look once).
  bool waitIdle(std::uint32_t ms);
  bool isRunning() const;
  // Ends the notifier for good: empties the queue, cuts a delivery in progress and joins the
  // sender. Not from the sender thread (onChange).
  void stop();
  // One POST to the Bot API.
  SendResult send(const std::wstring& botToken, const std::wstring& chatId, const std::wstring& text);

  // Called on the sender thread after every delivery pass and after a give-up, without the lock.
  // Set it before the first post.
  std::function<void()> onChange;
  const std::wstring appName;
  const std::wstring computer;

 private:
  struct Item {
    std::wstring key;
    std::wstring text;
    bool urgent = false;
    bool force = false;
    std::uint64_t postedTick = 0;
    bool delayed = false;
  };

  void run();
  std::uint64_t tick() const;
  std::uint64_t now() const;
  // False when the wait was cut by stop.
  bool pause(std::uint32_t ms);
  // The send function or send.
  SendResult deliver(const std::wstring& botToken, const std::wstring& chatId, const std::wstring& text);
  // Whether a message with the key was delivered less than the cooldown ago.
  bool sentRecentlyLocked(const std::wstring& key) const;
  // The first message that is not urgent, or the end.
  std::deque<Item>::iterator firstOrdinaryLocked();

  const SendFunction sendFunction_;
  const Clock clock_;
  http::CancelGroup cancel_;

  // One lock for everything below but the event and the thread; never held while formatting,
  // sending, waiting between attempts, logging or calling onChange.
  mutable std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable idle_;
  std::deque<Item> queue_;  // front first, at most kQueueLimit
  bool busy_ = false;
  bool stopping_ = false;
  bool active_ = false;
  bool unreachable_ = false;  // the back-off schedule is in force
  std::int32_t backoffStep_ = 0;
  std::uint64_t nextAttempt_ = 0;  // tick of the next pass while unreachable; 0: now
  RetrySchedule schedule_;
  std::wstring botToken_;
  std::wstring chatId_;
  std::uint64_t cooldown_ = 0;
  std::unordered_map<std::wstring, std::uint64_t> lastSent_;  // key -> FILETIME of its delivery
  Status counters_;

  Handle stopEvent_;
  std::thread thread_;
};

}  // namespace corvantis::telegram
