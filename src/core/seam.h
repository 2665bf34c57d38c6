// A replaceable call: the program uses the real function, tests install a replacement where the
// platform cannot give them what they need (a signed file, a change-journal number under Wine).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace corvantis {

template <typename Signature>
class Seam {
 public:
  using Function = std::function<Signature>;

  // Installs a replacement (an empty function restores the real call); returns the previous one.
  Function replace(Function replacement) {
    auto next = replacement ? std::make_shared<const Function>(std::move(replacement)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    Function previous = current_ ? *current_ : Function();
    current_ = std::move(next);
    installed_.store(current_ != nullptr, std::memory_order_release);
    return previous;
  }

  // The replacement in force, or null while the real call holds. Without a replacement this
  // costs one atomic load, so hot paths can ask every time.
  std::shared_ptr<const Function> current() const {
    if (!installed_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> current_;  // guarded by mutex_
  std::atomic<bool> installed_{false};
};

}  // namespace corvantis
