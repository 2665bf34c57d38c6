// A random-access iterator over a container that reads by index (`owner[i]`), for lists whose rows
// are not stored as a plain array of the rows they show.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>

namespace corvantis {

// Pairs a pointer to a container with an index and reads the element through the container's
// operator[] on each access, so moving the iterator is plain arithmetic on the index. The
// container must outlive the iterator, and its operator[] must return a reference that outlasts
// the call, since * and -> pass it on.
template <typename Owner, typename Value>
class IndexedIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = const Value&;
  IndexedIterator() = default;
  IndexedIterator(const Owner* owner, std::size_t at) : owner_(owner), at_(at) {}
  reference operator*() const { return (*owner_)[at_]; }
  pointer operator->() const { return &(*owner_)[at_]; }
  // A negative n wraps in the unsigned sum and still lands on the right index.
  reference operator[](difference_type n) const { return (*owner_)[at_ + n]; }
  IndexedIterator& operator++() { ++at_; return *this; }
  IndexedIterator operator++(int) { IndexedIterator old = *this; ++at_; return old; }
  IndexedIterator& operator--() { --at_; return *this; }
  IndexedIterator operator--(int) { IndexedIterator old = *this; --at_; return old; }
  IndexedIterator& operator+=(difference_type n) { at_ += n; return *this; }
  IndexedIterator& operator-=(difference_type n) { at_ -= n; return *this; }
  friend IndexedIterator operator+(IndexedIterator it, difference_type n) { return it += n; }
  friend IndexedIterator operator+(difference_type n, IndexedIterator it) { return it += n; }
  friend IndexedIterator operator-(IndexedIterator it, difference_type n) { return it -= n; }
  // Both sides become signed before subtracting, so positions 2 and 5 give -3, not a huge unsigned
  // number.
  friend difference_type operator-(const IndexedIterator& a, const IndexedIterator& b) {
    return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
  }
  // Only positions are compared, so both iterators must belong to the same container.
  friend bool operator==(const IndexedIterator& a, const IndexedIterator& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const IndexedIterator& a, const IndexedIterator& b) { return a.at_ <=> b.at_; }

 private:
  const Owner* owner_ = nullptr;
  std::size_t at_ = 0;
};

}  // namespace corvantis
