#include "core/service/request_service.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/capture/capture.h"
#include "core/runtime/diagnostics.h"
#include "shared/files.h"
#include "shared/test_hooks.h"

namespace tovi {
namespace {

// A line longer than this is refused without being held in memory.
constexpr size_t kMaxLineBytes = size_t{64} << 20;
constexpr size_t kReadQueueCapacity = 128;
constexpr size_t kWriteQueueCapacity = 64;
constexpr int kReadWorkers = 4;

// The process-wide figure tests and diagnostics read; the budget below
// keeps it in step with the bytes it holds.
std::atomic<size_t> g_held_request_bytes{0};

// What the requests held in both queues and in their handlers cost
// together, their parsed values counted (not their text: a line of small
// values costs many times its length). The reader takes a line's share
// before it parses the line and waits while taking it would pass the
// bound; a handled request gives its share back. A line larger than the
// whole bound still goes through when nothing else is held, so no line is
// refused for its size here.
class ByteBudget {
 public:
  explicit ByteBudget(size_t bound) : bound_(bound) {}

  // True when nothing else was held: no other request is queued or being
  // handled.
  bool acquire(size_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fits(bytes); });
    return take(bytes);
  }

  // As acquire(), but nothing (and nothing taken) when it would wait.
  std::optional<bool> try_acquire(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fits(bytes)) return std::nullopt;
    return take(bytes);
  }

  void release(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= bytes;
    g_held_request_bytes -= bytes;
    cv_.notify_all();
  }

 private:
  bool fits(size_t bytes) const { return held_ == 0 || held_ + bytes <= bound_; }

  bool take(size_t bytes) {
    const bool alone = held_ == 0;
    held_ += bytes;
    g_held_request_bytes += bytes;
    return alone;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  const size_t bound_;
};

Json error_reply(const std::string& text, const Json& id) { return Json{{"error", text}, {"id", id}}; }

Json request_id(const Json& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("id");
  return it == request.end() ? Json() : *it;
}

std::string request_method(const Json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("method");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reply's line, its line feed included, behind `out`.
// A result's text is taken out of the reply.
void append_reply(std::string& out, Reply& reply) {
  if (!reply.result) {
    out += to_compact(reply.line);
    out += '\n';
    return;
  }
  out += "{\"id\":";
  append_compact(out, reply.line);
  out += ",\"result\":";
  take_pieces(*reply.result, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  out += "}\n";
}

// One writer for every thread: replies reach the descriptor through one
// thread at a time, each line whole, so lines never interleave. A thread
// that finds another one writing leaves its line to it and goes back to
// its queue; once its write is done, the writing thread writes every line
// left meanwhile in one more write. With many requests in flight the
// replies finished together then cost one write and one wake-up of the
// client instead of one each; a reply alone is still written at once by
// the thread that made it, and no line waits for more than the write
// under way.
//
// A failed write is kept: every later reply is refused with it, whichever
// thread's line it carried.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  Status write_line(const Json& reply) {
    std::string line = to_compact(reply);
    line += '\n';
    return write_lines(line);
  }

  // Whole reply lines, each ending in a line feed, written together.
  Status write_lines(std::string_view lines) {
    if (lines.size() > kMaxLeftBytes) {
      JsonText none;
      return write_own(lines, none, {});
    }
    return leave(lines);
  }

  // A text result is written piece by piece between its head and its end,
  // the same bytes as the whole reply printed; a large one from where its
  // pieces are, each made only once the one before it is written, so that
  // a client reading slowly holds the making back instead of letting made
  // text pile up. The result's text is taken out of the reply.
  Status write_reply(Reply& reply) {
    if (!reply.result || reply.result->bytes() <= kMaxLeftBytes) {
      std::string line;
      append_reply(line, reply);
      return write_lines(line);
    }
    const std::string head = "{\"id\":" + to_compact(reply.line) + ",\"result\":";
    return write_own(head, *reply.result, "}\n");
  }

 private:
  // A line up to this size is copied behind the lines left before it; a
  // larger one is written from its own bytes.
  static constexpr size_t kMaxLeftBytes = size_t{64} << 10;
  // What the buffers may keep between writes.
  static constexpr size_t kKeptBytes = size_t{1} << 20;

  static Status failure(int err) { return UserError(std::string("写入回复失败：") + std::strerror(err)); }

  // Leaves a whole line behind those left before it, and writes them all
  // when no other thread is writing.
  Status leave(std::string_view line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (error_ != 0) return failure(error_);
    left_ += line;
    // A thread waiting to write its own bytes writes what was left first;
    // taking the writing from it here could keep it waiting as long as
    // small replies keep coming.
    if (writing_ || waiting_ > 0) return {};
    writing_ = true;
    return write_left(lock);
  }

  // Writes `head`, the text's pieces and `end` from where they are, after
  // the lines left before them, once no other thread is writing.
  Status write_own(std::string_view head, JsonText& text, std::string_view end) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    free_.wait(lock, [&] { return !writing_ || error_ != 0; });
    --waiting_;
    if (error_ != 0) return failure(error_);
    writing_ = true;
    out_.swap(left_);
    lock.unlock();
    int err = write_all(fd_, out_);
    if (err == 0) err = write_all(fd_, head);
    if (err == 0) {
      take_pieces(text, [&](std::string_view piece) {
        err = write_all(fd_, piece);
        return err == 0;
      });
    }
    if (err == 0) err = write_all(fd_, end);
    lock.lock();
    if (err != 0) error_ = err;
    return write_left(lock);
  }

  // Called by the writing thread with the lock held: writes what was left
  // until nothing is, then gives up the writing.
  Status write_left(std::unique_lock<std::mutex>& lock) {
    while (error_ == 0 && !left_.empty()) {
      out_.clear();
      out_.swap(left_);
      lock.unlock();
      const int err = write_all(fd_, out_);
      lock.lock();
      if (err != 0) error_ = err;
    }
    out_.clear();
    if (out_.capacity() > kKeptBytes) std::string().swap(out_);
    if (left_.capacity() > kKeptBytes) std::string().swap(left_);
    writing_ = false;
    if (waiting_ > 0) free_.notify_all();
    return error_ == 0 ? Status{} : failure(error_);
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable free_;  // the writing was given up
  std::string left_;              // whole lines left for the writing thread
  std::string out_;               // what the writing thread is writing
  bool writing_ = false;
  int waiting_ = 0;  // threads waiting to write their own bytes
  int error_ = 0;    // the errno of a failed write, kept
};

enum class Offer { kAccepted, kFull, kClosed };

// A request line and the row its name was looked up to, once, when the
// line was read.
struct Request {
  Json line;
  const MethodRow* row = nullptr;
  size_t held_bytes = 0;  // its share of the byte budget
  JsonFloorShare floor;   // its share of the door's floor, for a costly line
};

// What a receiver gets from its queue.
enum class Taken { kRequest, kReading, kEnd };

// A bounded queue whose senders never wait; receivers wait for work and
// see the end once it is closed and empty. The read queue's receivers may
// also be handed the reading of input (see Intake below): only an idle
// receiver is ever handed it, so it never waits for one to come free.
//
// A request sent one at a time would otherwise cost a wake-up of a sleeping
// receiver on top of the pipe's own, which is most of its round trip. So
// one receiver at a time, the spinner, watches the queue for a short while
// before it sleeps; a sender that finds it watching and the queue otherwise
// empty leaves the request (or the reading) to it without a wake-up. Any
// further request still wakes a sleeping receiver, so a burst is spread as
// before.
class RequestQueue {
 public:
  RequestQueue(size_t capacity, int receivers) : capacity_(capacity), receivers_(receivers) {}

  Offer offer(Request request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (receivers_ == 0) return Offer::kClosed;
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(request));
    count_.store(items_.size(), std::memory_order_release);
    if (!spinning_ || items_.size() > 1) cv_.notify_one();
    return Offer::kAccepted;
  }

  // Hands the reading of input to an idle receiver; false (and nothing
  // done) when none is idle or requests are still waiting for one.
  bool offer_reading() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || idle_ == 0 || !items_.empty()) return false;
    reading_offered_ = true;
    reading_seen_.store(true, std::memory_order_release);
    if (!spinning_) cv_.notify_one();
    return true;
  }

  // Only the thread reading input adds requests, so an empty queue seen by
  // it stays empty until it adds one.
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  // Read without the lock: a hint that may be out of date by the time it
  // is used.
  bool has_idle_receiver() const { return idle_seen_.load(std::memory_order_relaxed) > 0; }

  Taken take(std::optional<Request>& out) {
    std::unique_lock<std::mutex> lock(mu_);
    idle_seen_.store(++idle_, std::memory_order_relaxed);
    if (!spinning_ && !ready()) {
      spinning_ = true;
      lock.unlock();
      watch_briefly();
      lock.lock();
      spinning_ = false;
    }
    cv_.wait(lock, [&] { return ready(); });
    idle_seen_.store(--idle_, std::memory_order_relaxed);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      count_.store(items_.size(), std::memory_order_release);
      return Taken::kRequest;
    }
    if (reading_offered_) {
      reading_offered_ = false;
      reading_seen_.store(false, std::memory_order_relaxed);
      return Taken::kReading;
    }
    return Taken::kEnd;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closed_seen_.store(true, std::memory_order_release);
    cv_.notify_all();
  }

  void receiver_ended() {
    std::lock_guard<std::mutex> lock(mu_);
    --receivers_;
  }

 private:
  // How long the spinner watches before it sleeps: longer than a client's
  // turn-around between a reply and its next request, short enough to cost
  // nothing worth counting once requests stop.
  static constexpr auto kWatch = std::chrono::microseconds(200);

  bool ready() const { return closed_ || !items_.empty() || reading_offered_; }

  // Returns when a request or the reading is there, the queue is closed or
  // the watch is over. The spinner gives up its role under the lock, so a
  // sender that saw it watching has either been seen by it or left what it
  // sent where the wait after it finds it.
  void watch_briefly() {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned i = 1;; ++i) {
      if (count_.load(std::memory_order_acquire) != 0 || reading_seen_.load(std::memory_order_acquire) ||
          closed_seen_.load(std::memory_order_acquire))
        return;
      if (i % 64 == 0) {
        if (std::chrono::steady_clock::now() >= until) return;
        // Lets a busy machine run other work instead of the watch.
        std::this_thread::yield();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> items_;
  std::atomic<size_t> count_{0};
  std::atomic<bool> reading_seen_{false};
  std::atomic<bool> closed_seen_{false};
  size_t capacity_;
  int receivers_;
  int idle_ = 0;  // receivers watching or waiting in take()
  std::atomic<int> idle_seen_{0};
  bool closed_ = false;
  bool spinning_ = false;
  bool reading_offered_ = false;
};

// A reply at least this large leaves freed memory behind that the
// allocator keeps: its pieces, and the rows and pages read to make it.
constexpr size_t kGiveBackAfterBytes = size_t{4} << 20;

// Carries out one request and writes its reply.
void carry_out(AppState& state, Request& request, ReplyWriter& writer, ByteBudget& budget,
               const RequestHandler& handler) {
  // Given back even when the handler throws, so the reader never waits
  // for bytes no one will release.
  struct Release {
    ByteBudget& budget;
    size_t bytes;
    ~Release() { budget.release(bytes); }
  } release{budget, request.held_bytes};
  std::optional<Reply> reply = handler(state, request.line, request.row);
  // The request is done with once handled, and given back before its
  // reply is written: a client that sends its next request on reading the
  // reply finds nothing of this one held.
  request.line = Json();
  request.floor.release();
  budget.release(std::exchange(release.bytes, 0));
  // A lost reply is covered by the client's own time limit.
  const bool large = reply->result && reply->result->bytes() >= kGiveBackAfterBytes;
  (void)writer.write_reply(*reply);
  reply.reset();
  if (large) give_memory_back(state);
}

// Reads lines from a descriptor, refusing overlong ones, and ones nesting
// deeper than any request may, without keeping them: their bytes are
// skipped up to the line's end as they arrive.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Kind { kLine, kRefused, kEnd };
  struct Next {
    Kind kind;
    std::string_view line;  // valid until the next call or drop_line()
  };

  Result<Next> next() {
    drop_line();
    bool refused = false;
    JsonNestingScan nesting;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return UserError(std::string("读取请求失败：") + std::strerror(errno));
        }
        if (n == 0) {
          if (refused) return Next{Kind::kRefused, {}};
          if (!gathered_.empty()) return Next{Kind::kLine, finish(gathered_)};
          return Next{Kind::kEnd, {}};
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (nl && !refused && gathered_.empty()) {
        // The whole line is in the buffer: answered from where it is. A
        // line no longer than the nesting bound cannot nest deeper.
        pos_ += take + 1;
        if (take > kMaxJsonDepth && !nesting.feed({start, take}, kMaxJsonDepth)) return Next{Kind::kRefused, {}};
        return Next{Kind::kLine, finish({start, take})};
      }
      if (!refused) {
        // +1 for a carriage return
        if (gathered_.size() + take > kMaxLineBytes + 1 || !nesting.feed({start, take}, kMaxJsonDepth)) {
          refused = true;
          drop_line();
        } else {
          gathered_.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        if (refused) return Next{Kind::kRefused, {}};
        const std::string_view line = finish(gathered_);
        if (line.size() > kMaxLineBytes) return Next{Kind::kRefused, {}};
        return Next{Kind::kLine, line};
      }
    }
  }

  // Gives back the memory of a line gathered over several reads.
  void drop_line() {
    if (gathered_.capacity() > kKeptBytes) {
      std::string().swap(gathered_);
    } else {
      gathered_.clear();
    }
  }

  // True when every byte read so far belongs to a line already returned.
  bool drained() const { return pos_ == len_; }

  // True when the next line is whole in the buffer: the next call returns
  // it without reading (and so without waiting for the sender).
  bool line_buffered() const { return std::memchr(buf_.data() + pos_, '\n', len_ - pos_) != nullptr; }

 private:
  // What the gathering string may keep between lines.
  static constexpr size_t kKeptBytes = size_t{64} << 10;

  static std::string_view finish(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  int fd_;
  std::array<char, 65536> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string gathered_;  // a line that came over several reads
};

// Standard input and the one thread at a time that reads it and sorts its
// lines into the queues: the main thread, or an idle read worker it lends
// the reading to whenever nothing waits in the read queue. A read worker
// that reads a read-only request alone (no other request queued or in
// hand, no further bytes buffered) carries it out itself, once it has
// handed the reading on (to another idle read worker, else back to the
// main thread, which is always free to read). A request sent one at a time
// is then read, carried out and answered by one thread, with no hand-over
// between threads on its way: the same wake-ups as a program that answers
// on the thread that reads. Lines arriving together or while others are in
// hand go through the queues as before, so a burst is still spread over
// the workers; a reading worker gives the reading back once requests wait
// for a read worker and none is free, and whoever reads never waits for a
// worker: a full queue is answered at once.
//
// A method that needs no connection and answers at once (`version`) is
// answered by whoever reads it, however many lines came with it: handing
// it to a worker would cost more than carrying it out. The reading then
// stays where it is, since there was nothing to hand over; it moves to an
// idle worker only after a request went to a queue.
class Intake {
 public:
  Intake(int fd, ReplyWriter& writer, RequestQueue& reads, RequestQueue& writes, ByteBudget& budget, JsonFloor& floor,
         const RequestHandler& handler)
      : reader_(fd),
        writer_(writer),
        reads_(reads),
        writes_(writes),
        budget_(budget),
        floor_(floor),
        handler_(handler) {}

  // The main thread's part: reads while the reading is its own, and offers
  // it to an idle read worker whenever it has sorted all it read. Returns
  // once input has ended (or reading it or answering on it failed).
  Status run_main() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return main_reads_; });
        if (ended_) return result_;
      }
      for (;;) {
        auto sorted = next(false);
        if (!sorted) return std::move(sorted).error();
        if (sorted->kind == Kind::kEnd) return {};
        if (reader_.drained() && queued_ && hand_to_worker()) break;
      }
    }
  }

  // A read worker's part once the reading was handed to it: a request for
  // it to carry out itself, or nothing once it has handed the reading on.
  std::optional<Request> read_as_worker() {
    try {
      for (;;) {
        auto sorted = next(true);
        if (!sorted) {
          end(std::move(sorted).error());
          return std::nullopt;
        }
        switch (sorted->kind) {
          case Kind::kEnd:
            end({});
            return std::nullopt;
          case Kind::kOwn:
            hand_on();
            return std::move(sorted->request);
          case Kind::kDone:
            // Requests waiting with no other read worker free to take them
            // are this one's work.
            if (!reads_.empty() && !reads_.has_idle_receiver()) {
              if (Status written = write_answered(); !written) {
                end(std::move(written));
                return std::nullopt;
              }
              hand_on();
              return std::nullopt;
            }
            break;
        }
      }
    } catch (...) {
      end(UserError("后台请求队列异常退出"));
      throw;
    }
  }

 private:
  enum class Kind { kDone, kOwn, kEnd };
  struct Sorted {
    Kind kind;
    Request request;  // for kOwn
  };

  // Reads the next line and answers, queues or (with `may_keep`) keeps it.
  // The replies the reading thread makes itself are gathered and written
  // together once no further whole line is buffered, before the reading
  // could wait for the sender: every line one read brought costs one
  // write between them.
  Result<Sorted> next(bool may_keep) {
    auto sorted = sort_next(may_keep);
    if (!sorted || sorted->kind == Kind::kEnd || !reader_.line_buffered() || answered_.size() >= kAnsweredBytes) {
      Status written = write_answered();
      if (sorted && !written) return std::move(written).error();
    }
    return sorted;
  }

  Status write_answered() {
    if (answered_.empty()) return {};
    Status written = writer_.write_lines(answered_);
    answered_.clear();
    if (answered_.capacity() > kAnsweredBytes) std::string().swap(answered_);
    return written;
  }

  void answer(Reply reply) { append_reply(answered_, reply); }

  Result<Sorted> sort_next(bool may_keep) {
    auto next = reader_.next();
    if (!next) return std::move(next).error();
    if (next->kind == LineReader::Kind::kEnd) return Sorted{Kind::kEnd, {}};
    // Bad bytes and overlong or over-deep lines are answered like any line
    // that is not JSON; only the end of input or a read error ends the
    // service.
    if (next->kind == LineReader::Kind::kRefused || !is_valid_utf8(next->line)) {
      answer(invalid_);
      return Sorted{Kind::kDone, {}};
    }
    // What the line costs once parsed stands for what its request holds
    // until handled; waiting before parsing keeps at most one line beyond
    // the bound. A short line is not counted (its bound will do) and is
    // parsed before it takes its share: it holds no more beyond the bound
    // than its text would, and a method that needs no connection, answered
    // here before the next line is read, takes none. A costly line may
    // wait below for the floor of costly lines, and any line for queued
    // bytes to drain: replies already made leave first.
    const bool short_line = next->line.size() <= kUncountedJsonBytes;
    JsonCount count;
    if (short_line) {
      count.bytes = 64 * next->line.size();
    } else {
      TOVI_TRY(write_answered());
      if (auto counted = count_json(next->line)) {
        count = std::move(counted).value();
        // The line was gathered in a string that doubled as it grew; malloc
        // keeps the blocks it outgrew, about the line's size again.
        count.bytes += next->line.size();
      } else {
        answer(invalid_);
        return Sorted{Kind::kDone, {}};
      }
    }
    const size_t bytes = count.bytes;
    std::optional<bool> alone;  // set once the share is taken
    if (!short_line) {
      TOVI_ASSIGN_OR_RETURN(const bool was_alone, take_share(bytes));
      alone = was_alone;
    }
    Json refused_id;
    auto parsed = short_line ? read_json_at(next->line, JsonDoor{floor_, kFloorPatience})
                             : read_counted_json_at(next->line, count, JsonDoor{floor_, kFloorPatience}, &refused_id);
    reader_.drop_line();
    if (!parsed) {
      if (alone) budget_.release(bytes);
      // A line refused for its cost is answered under its id, when the
      // counting pass could read one.
      answer(error_reply("无效的 JSON 请求", refused_id));
      return Sorted{Kind::kDone, {}};
    }
    Json request = std::move(parsed->value);
    JsonFloorShare floor_share = std::move(parsed->share);
    const MethodRow* row = find_method(request_method(request));
    if (row && row->instant) {
      struct Release {
        ByteBudget& budget;
        size_t bytes;
        ~Release() { budget.release(bytes); }
      } release{budget_, alone ? bytes : 0};
      try {
        answer(handler_(unconnected_, request, row));
      } catch (const std::exception& e) {
        // A handler bug must cost one reply, never the service.
        answer(error_reply(std::string("内部错误：") + e.what(), request_id(request)));
      }
      return Sorted{Kind::kDone, {}};
    }
    if (!alone) {
      TOVI_ASSIGN_OR_RETURN(const bool was_alone, take_share(bytes));
      alone = was_alone;
    }
    const bool read_only = row && row->read_only;
    if (may_keep && read_only && *alone && reader_.drained())
      return Sorted{Kind::kOwn, {std::move(request), row, bytes, std::move(floor_share)}};
    const Json id = request_id(request);
    RequestQueue& queue = read_only ? reads_ : writes_;
    const Offer offered = queue.offer({std::move(request), row, bytes, std::move(floor_share)});
    if (offered != Offer::kAccepted) budget_.release(bytes);
    switch (offered) {
      case Offer::kAccepted:
        queued_ = true;
        break;
      case Offer::kFull:
        answer(error_reply("后台请求过多，请稍后重试", id));
        break;
      case Offer::kClosed:
        answer(error_reply("后台请求队列已关闭", id));
        break;
    }
    return Sorted{Kind::kDone, {}};
  }

  // Takes a line's share of the byte budget, writing the replies made so
  // far before it waits; true when nothing else was held.
  Result<bool> take_share(size_t bytes) {
    if (std::optional<bool> fits = budget_.try_acquire(bytes)) return *fits;
    TOVI_TRY(write_answered());
    return budget_.acquire(bytes);
  }

  // The main thread's flag is cleared before the offer: once a worker has
  // the reading it may hand it straight back.
  bool hand_to_worker() {
    // Most lines of a busy service find no worker free or requests still
    // waiting: not worth the locks.
    if (!reads_.empty() || !reads_.has_idle_receiver()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      main_reads_ = false;
    }
    queued_ = false;
    if (reads_.offer_reading()) return true;
    queued_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    main_reads_ = true;
    return false;
  }

  void hand_on() {
    queued_ = false;
    if (reads_.offer_reading()) return;
    std::lock_guard<std::mutex> lock(mu_);
    main_reads_ = true;
    cv_.notify_one();
  }

  // Input has ended, or reading or answering failed: the main thread takes
  // the reading back to end the service with `status`.
  void end(Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    result_ = std::move(status);
    main_reads_ = true;
    cv_.notify_one();
  }

  // What the reading thread answers itself, before it is written.
  static constexpr size_t kAnsweredBytes = size_t{64} << 10;

  // Used only by the thread that has the reading:
  LineReader reader_;
  AppState unconnected_;  // for the methods that need no connection
  std::string answered_;  // reply lines not yet written
  bool queued_ = false;   // a request went to a queue since the reading last moved
  ReplyWriter& writer_;
  RequestQueue& reads_;
  RequestQueue& writes_;
  ByteBudget& budget_;
  const Json invalid_ = error_reply("无效的 JSON 请求", nullptr);
  // Lines costing more than the ratio allows share the door's floor; one
  // waits for those before it to be handled, as long as a request may take.
  static constexpr std::chrono::milliseconds kFloorPatience = std::chrono::hours(1);
  JsonFloor& floor_;
  const RequestHandler& handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool main_reads_ = true;
  bool ended_ = false;
  Status result_;
};

void serve_queue(AppState& state, RequestQueue& queue, Intake& intake, ReplyWriter& writer, ByteBudget& budget,
                 const RequestHandler& handler) {
  for (;;) {
    std::optional<Request> request;
    switch (queue.take(request)) {
      case Taken::kEnd:
        return;
      case Taken::kReading:
        request = intake.read_as_worker();
        if (!request) continue;
        break;
      case Taken::kRequest:
        break;
    }
    carry_out(state, *request, writer, budget, handler);
  }
}

}  // namespace

void give_memory_back(AppState& state) {
  sqlite3_db_release_memory(state.db.get());
  malloc_trim(0);
}

size_t queued_request_bytes() { return g_held_request_bytes.load(); }

Reply handle_request(AppState& state, const Json& request, const MethodRow* row) {
  const std::string method = request_method(request);
  JsonArgs args;
  if (request.is_object()) {
    if (auto it = request.find("args"); it != request.end()) args = args_of(*it);
  }
  const Json id = request_id(request);
  if (!row) return error_reply(unknown_method_error(method).joined(), id);
  if (row->text && !row->worker_only) {
    Result<JsonText> text = JsonText{};
    try {
      text = row->text(state, *row, args);
    } catch (const std::exception& e) {
      text = Result<JsonText>(UserError(std::string("内部错误：") + e.what()));
    }
    if (text.ok()) return Reply(id, std::move(text.value()));
    if (row->failure_code) record_diagnostic_event(*row->failure_code);
    return error_reply(text.error().joined(), id);
  }
  Result<Json> outcome = Json(nullptr);
  try {
    outcome = run_method(state, *row, args);
  } catch (const std::exception& e) {
    // A handler bug must cost one reply, never the service.
    outcome = Result<Json>(UserError(std::string("内部错误：") + e.what()));
  }
  // Printed here: the reply is the id's text and the value's, and a
  // document built around them only to be printed would cost its nodes.
  if (outcome.ok()) {
    JsonText text{{std::string()}};
    append_compact(text.pieces.front(), outcome.value());
    return Reply(id, std::move(text));
  }
  if (row->failure_code) record_diagnostic_event(*row->failure_code);
  return error_reply(outcome.error().joined(), id);
}

Status serve_requests(AppState startup, int in_fd, int out_fd, const RequestHandler& handler) {
  // Fixed allocator thresholds instead of glibc's moving ones: after a
  // large temporary buffer is freed glibc raises both (up to 32 and 64
  // MiB), and malloc_trim never shrinks the top of a thread's own arena,
  // so each thread that wrote part of a large reply kept tens of MiB of
  // free memory. Buffers of 4 MiB and more are mapped on their own, and
  // the free top of any arena is given back once it passes 1 MiB.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  ReplyWriter writer(out_fd);
  ByteBudget budget(size_lowered_by("TOVI_TEST_QUEUED_REQUEST_BYTES", kMaxQueuedRequestBytes));
  // Before the queues: a request left in one at the end gives its share
  // back to it.
  JsonFloor floor;
  RequestQueue reads(kReadQueueCapacity, kReadWorkers);
  RequestQueue writes(kWriteQueueCapacity, 1);
  Intake intake(in_fd, writer, reads, writes, budget, floor, handler);
  std::atomic<bool> abnormal{false};
  std::vector<std::thread> readers;
  const auto stop_readers = [&] {
    reads.close();
    for (auto& t : readers) t.join();
  };

  for (int i = 0; i < kReadWorkers; ++i) {
    auto state = open_state(true, 10);
    if (!state) {
      stop_readers();
      return std::move(state).error();
    }
    readers.emplace_back([&, st = std::move(state).value()]() mutable {
      try {
        serve_queue(st, reads, intake, writer, budget, handler);
      } catch (...) {
        abnormal = true;
      }
      reads.receiver_ended();
    });
  }

  std::thread write_worker([&, st = std::move(startup)]() mutable {
    try {
      serve_queue(st, writes, intake, writer, budget, handler);
      stop_capture(st);
    } catch (...) {
      abnormal = true;
    }
    writes.receiver_ended();
  });

  Status loop = intake.run_main();

  // Requests already queued are still carried out and answered.
  stop_readers();
  writes.close();
  write_worker.join();
  if (!loop) return loop;
  if (abnormal) return UserError("后台请求队列异常退出");
  return {};
}

}  // namespace tovi
