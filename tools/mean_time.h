// The benchmarks' measure of a piece of work done many times over.
#pragma once

#include <chrono>

namespace corvantis::bench {

// The mean wall time of `rounds` calls of work(round), in microseconds.
template <typename Work>
double meanMicroseconds(int rounds, Work work) {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace corvantis::bench
