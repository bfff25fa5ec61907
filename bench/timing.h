// Clocks and memory figures shared by the benchmarks: elapsed time, the median of repeated runs,
// and the process's resident memory and its peak from /proc/self/status.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace benchdata {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
inline double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The middle value (the upper one of an even count).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median wall time in ms of runs calls of fn.
template <class F>
double MedianMs(int runs, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(MsSince(t0));
  }
  return Median(std::move(t));
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM drops to the current resident size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace benchdata
