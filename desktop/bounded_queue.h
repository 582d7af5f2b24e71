// A bounded queue whose senders never wait: an offer to a full or closed
// queue is refused at once, so no caller of the desktop program piles up
// behind a slow core or a busy pool. The core link's request queue and the
// worker pools' job queues are built on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tovi {

enum class Offer { kQueued, kFull, kClosed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  Offer try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Offer::kClosed;
      if (items_.size() >= capacity_) return Offer::kFull;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Offer::kQueued;
  }

  // Waits for the next item; none once the queue is closed. Items still
  // queued at closing are dropped: closing means nobody wants them run.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Either side's way of letting go: the senders are gone, or the receiver
  // has stopped. Wakes every waiting receiver.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tovi
