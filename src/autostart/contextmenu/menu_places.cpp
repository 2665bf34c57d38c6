/*
 * Holds the one registry layout in force behind a mutex and lets a scoped object swap it for a
 * while. Readers receive shared ownership of a constant layout, so code that already took one
 * keeps using it unchanged after a swap. Nested scopes must end in reverse order, since each puts
 * back what it found.
 */
#include "autostart/contextmenu/menu_places.h"

#include <mutex>
#include <utility>

namespace corvantis::autostart {

namespace {

std::mutex& placesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by placesMutex.
std::shared_ptr<const MenuRegistryPlaces>& currentPlaces() {
  static std::shared_ptr<const MenuRegistryPlaces> places = std::make_shared<const MenuRegistryPlaces>();
  return places;
}

}  // namespace

std::wstring MenuRegistryPlaces::usersFolder() const {
  if (usersPrefix.empty()) return std::wstring();
  // "Test\Users\" becomes "Test\Users"; an empty prefix means usersRoot itself lists the users.
  return usersPrefix.back() == L'\\' ? usersPrefix.substr(0, usersPrefix.size() - 1) : usersPrefix;
}

std::vector<userenv::UserHive> MenuRegistryPlaces::users() const {
  return signedInUsers ? signedInUsers() : userenv::userHives();
}

std::shared_ptr<const MenuRegistryPlaces> menuRegistryPlaces() {
  std::lock_guard<std::mutex> lock(placesMutex());
  return currentPlaces();
}

ScopedMenuRegistryPlaces::ScopedMenuRegistryPlaces(MenuRegistryPlaces places) {
  auto next = std::make_shared<const MenuRegistryPlaces>(std::move(places));
  std::lock_guard<std::mutex> lock(placesMutex());
  previous_ = std::exchange(currentPlaces(), std::move(next));
}

ScopedMenuRegistryPlaces::~ScopedMenuRegistryPlaces() {
  std::lock_guard<std::mutex> lock(placesMutex());
  currentPlaces() = std::move(previous_);
}

}  // namespace corvantis::autostart
