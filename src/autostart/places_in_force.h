// A process-wide record of where a kind finds what it reads and changes (registry places, folders,
// the platform interface it talks to). The program keeps the default record; tests install one of
// their own for the life of a ScopedPlaces.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace corvantis::autostart {

template <typename Places>
class PlacesInForce {
 public:
  // The record in force; the default one until a test installs another.
  std::shared_ptr<const Places> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) current_ = std::make_shared<const Places>();
    return current_;
  }

  // Puts `next` in force (null: the default) and returns what was in force.
  std::shared_ptr<const Places> exchange(std::shared_ptr<const Places> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(current_, std::move(next));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Places> current_;  // guarded by mutex_
};

template <typename Places>
class ScopedPlaces {
 public:
  ScopedPlaces(PlacesInForce<Places>& slot, Places places)
      : slot_(slot), previous_(slot.exchange(std::make_shared<const Places>(std::move(places)))) {}
  ~ScopedPlaces() { slot_.exchange(std::move(previous_)); }
  ScopedPlaces(const ScopedPlaces&) = delete;
  ScopedPlaces& operator=(const ScopedPlaces&) = delete;

 private:
  PlacesInForce<Places>& slot_;
  std::shared_ptr<const Places> previous_;
};

}  // namespace corvantis::autostart
