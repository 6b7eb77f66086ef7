// Test helpers that look at the threads of this process through /proc/self/task.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/runtime/waiter.h"

namespace velkoro::platform {

// The number of threads of this process whose name is `name`, or -1 when /proc cannot be read.
inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

// Polls `done` every millisecond until it returns true; false when it still does not after
// `limit`. For waits in tests: pass a generous limit, since a passing run returns at once.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls until no thread is named `name`; false when some still are after `limit`. Threads leave
// /proc a moment after they are joined, and a loaded machine may take a while to run them, so
// callers pass a generous limit: a passing run returns as soon as the threads are gone.
inline bool no_thread_named_within(const std::string& name, std::chrono::milliseconds limit) {
  return poll_until([&] { return threads_named(name) == 0; }, limit);
}

}  // namespace velkoro::platform
