// Waiting for a sign that the program or a thread has done its work: polls a condition until it
// holds or a limit passes. Tests wait for a sign this way, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vztest {

// Polls cond every millisecond until it holds or limit has passed; true when it held (it is
// asked once more at the limit, so a condition that became true just then still counts).
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace vztest
