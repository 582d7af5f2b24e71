// The locked queue through which any thread hands work to the UI thread:
// a post appends the event and wakes the GTK main loop, which delivers the
// events in order to the loop's handler. A post to a loop that has ended
// fails and the event is dropped.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tovi {

template <class Event>
struct EventQueue {
  std::mutex mutex;
  std::deque<Event> events;
  bool wake_pending = false;
  bool ended = false;
  // Set once on the UI thread before the loop runs; called only there.
  std::function<void(Event&&)> deliver;
};

// A cheap handle every thread and job may copy to post to the loop.
template <class Event>
struct EventProxy {
  std::shared_ptr<EventQueue<Event>> queue;
};

template <class Event>
EventProxy<Event> new_event_proxy(std::function<void(Event&&)> deliver) {
  auto queue = std::make_shared<EventQueue<Event>>();
  queue->deliver = std::move(deliver);
  return EventProxy<Event>{std::move(queue)};
}

template <class Event>
gboolean drain_event_queue(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<EventQueue<Event>>*>(data);
  for (;;) {
    Event event;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->events.empty() || queue->ended) {
        queue->wake_pending = false;
        return G_SOURCE_REMOVE;
      }
      event = std::move(queue->events.front());
      queue->events.pop_front();
    }
    queue->deliver(std::move(event));
  }
}

template <class Event>
void free_queue_handle(gpointer data) {
  delete static_cast<std::shared_ptr<EventQueue<Event>>*>(data);
}

// Appends the event and wakes the main loop; false once the loop ended.
template <class Event>
bool post_event(const EventProxy<Event>& proxy, Event event) {
  if (!proxy.queue) return false;
  bool wake = false;
  {
    std::lock_guard lock(proxy.queue->mutex);
    if (proxy.queue->ended) return false;
    proxy.queue->events.push_back(std::move(event));
    wake = !std::exchange(proxy.queue->wake_pending, true);
  }
  // g_idle_add is safe from any thread and wakes the default main context.
  if (wake)
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_event_queue<Event>, new std::shared_ptr<EventQueue<Event>>(proxy.queue),
                    free_queue_handle<Event>);
  return true;
}

// Refuses every later post and drops what is still queued.
template <class Event>
void end_event_queue(const EventProxy<Event>& proxy) {
  std::lock_guard lock(proxy.queue->mutex);
  proxy.queue->ended = true;
  proxy.queue->events.clear();
}

}  // namespace tovi
