/*
 * Spreads index work over helper threads and the calling thread, which all draw from one atomic
 * counter and so never take the same index twice.
 */
#include "shared/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tovi {

void for_each_index_parallel(size_t count, size_t most_threads, const std::function<void(size_t)>& each) {
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({count, hardware, std::max<size_t>(most_threads, 1)});
  std::atomic<size_t> next{0};
  const auto take = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) each(i);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still takes every index left
    }
  }
  take();
  // The helpers use next, count and each by reference, so they must end before this frame does.
  for (auto& helper : helpers) helper.join();
}

}  // namespace tovi
