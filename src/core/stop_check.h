// Stopping long work early.
//
// A loop of the core that can run for seconds (a year of second data) asks
// now and then whether its caller wants it to stop: the binding answers,
// with the interpreter's lock taken for a moment, whether Ctrl-C was
// pressed. The core knows nothing of the interpreter; it sees a function.
//
// Contracts
// - A default stop_check never asks anyone and never stops.
// - throw_if_requested throws `stopped` when the function says so; a loop
//   that throws it has written part of its output only, which the caller
//   discards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>

namespace precuro::core {

struct stopped : std::exception {
  const char* what() const noexcept override { return "stopped at the caller's request"; }
};

struct stop_check {
  bool (*requested)(void* context) = nullptr;
  void* context = nullptr;

  void throw_if_requested() const {
    if (requested != nullptr && requested(context)) throw stopped();
  }
};

// Units of work between two checks, each a few milliseconds at most: samples
// parsed or placed, bytes scanned.
constexpr std::size_t kSamplesBetweenChecks = std::size_t{1} << 18;
constexpr std::size_t kBytesBetweenChecks = std::size_t{1} << 24;

// Runs body(first, last) over [0, n) in chunks of kSamplesBetweenChecks,
// asking `interrupt` between two chunks: the loop inside a chunk carries no
// test of its own.
template <typename Body>
void in_chunks(std::size_t n, const stop_check& interrupt, Body&& body) {
  for (std::size_t first = 0; first < n; first += kSamplesBetweenChecks) {
    if (first != 0) interrupt.throw_if_requested();
    body(first, std::min(n, first + kSamplesBetweenChecks));
  }
}

}  // namespace precuro::core
