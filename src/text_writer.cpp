#include "text_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace z80db::detail {

std::thread start_thread(std::function<void()> f) {
    return std::thread(std::move(f));
}

namespace {

// Storage that is written before it is read, so left uninitialised; through new[]
// where the standard library lacks make_unique_for_overwrite (emscripten's, for
// the browser page).
template <class T>
std::unique_ptr<T[]> make_buffer(std::size_t n) {
#ifdef __cpp_lib_smart_ptr_for_overwrite
    return std::make_unique_for_overwrite<T[]>(n);
#else
    return std::unique_ptr<T[]>(new T[n]);
#endif
}

// Buffers of text on their way from the caller, which formats into them, to the
// writing thread, which writes them out, in the order filled. A buffer of no
// bytes ends the text. Until a writing thread takes buffers, the caller gathers
// all of its text in the same one and writes it itself.
class text_queue {
  public:
    text_queue(std::size_t size, std::size_t count)
        : size_(size),
          count_(count),
          refill_(count - count / 2),
          memory_(make_buffer<char>(size * count)),
          used_(std::make_unique<std::size_t[]>(count)) {}

    std::size_t size() const { return size_; }

    // The caller's next buffer to fill; waits while every buffer is in use.
    // Throws what the writing thread threw.
    char* to_fill() {
        std::unique_lock lock(mutex_);
        if (filled_ - taken_ == count_ && !error_) {
            caller_asleep_ = true;
            // Woken with half of the queue free, not just one buffer: fewer wakes.
            buffer_free_.wait(lock,
                              [&] { return count_ - (filled_ - taken_) >= refill_ || error_; });
            caller_asleep_ = false;
        }
        if (error_) std::rethrow_exception(error_);
        return at(filled_);
    }

    // The caller put n bytes of text into the buffer that to_fill() gave.
    void filled(std::size_t n) {
        const std::lock_guard lock(mutex_);
        used_[filled_ % count_] = n;
        ++filled_;
        if (writer_asleep_) buffer_ready_.notify_one();
    }

    // The writing thread's next buffer, whose length goes to n; waits for it. Null
    // once the caller has stopped the queue.
    const char* next(std::size_t& n) {
        std::unique_lock lock(mutex_);
        if (filled_ == taken_ && !stopping_) {
            writer_asleep_ = true;
            buffer_ready_.wait(lock, [&] { return filled_ != taken_ || stopping_; });
            writer_asleep_ = false;
        }
        if (stopping_) return nullptr;
        n = used_[taken_ % count_];
        return at(taken_);
    }

    // The writing thread is done with the buffer next() gave.
    void done() {
        const std::lock_guard lock(mutex_);
        ++taken_;
        if (caller_asleep_ && count_ - (filled_ - taken_) >= refill_) buffer_free_.notify_one();
    }

    // The writing thread failed: the caller hears of it at its next to_fill().
    void fail(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        error_ = std::move(error);
        buffer_free_.notify_one();
    }

    // The writing thread is to end without taking more buffers.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        buffer_ready_.notify_one();
    }

    // Throws what the writing thread threw, if anything.
    void rethrow_failure() {
        const std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    char* at(std::size_t count) const { return memory_.get() + count % count_ * size_; }

    const std::size_t size_;
    const std::size_t count_;
    const std::size_t refill_;  // free buffers at which the sleeping caller is woken
    const std::unique_ptr<char[]> memory_;
    const std::unique_ptr<std::size_t[]> used_;

    // All of the following is guarded by mutex_.
    std::size_t filled_ = 0;  // buffers filled by the caller
    std::size_t taken_ = 0;   // buffers the writing thread is done with
    bool stopping_ = false;
    bool caller_asleep_ = false;
    bool writer_asleep_ = false;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable buffer_ready_;  // the writing thread sleeps on it
    std::condition_variable buffer_free_;   // the caller sleeps on it
};

// Text gathered in a buffer of the queue and sent on whenever the next piece would
// not fit: written by the caller itself, or, once a writing thread runs, handed to
// it for the next buffer. A listing that fits is written with one call.
class text_buffer {
  public:
    text_buffer(text_sink& out, text_queue& queue)
        : out_(out), queue_(queue), memory_(queue.to_fill()) {}

    // Room for n bytes, n at most the buffer's size, after sending on what is
    // gathered when they would not fit beside it.
    char* room(std::size_t n) {
        if (!fits(n)) send();
        return memory_ + used_;
    }

    // The first n bytes of the last room are text.
    void commit(std::size_t n) { used_ += n; }

    // True when n more bytes fit beside what is gathered.
    bool fits(std::size_t n) const { return used_ + n <= queue_.size(); }

    // Text of any length.
    void put(std::string_view text) {
        while (!text.empty()) {
            const std::size_t n = std::min(queue_.size(), text.size());
            std::copy_n(text.data(), n, room(n));
            commit(n);
            text.remove_prefix(n);
        }
    }

    // From now on, buffers go to the writing thread instead of the sink.
    void hand_over() { handing_over_ = true; }

    // Sends on what is gathered.
    void send() {
        if (used_ == 0) return;
        if (handing_over_) {
            queue_.filled(used_);
            memory_ = queue_.to_fill();
        } else {
            out_.write(memory_, used_);
        }
        used_ = 0;
    }

    // Sends on the rest of the text, and ends it for the writing thread.
    void finish() {
        send();
        if (handing_over_) queue_.filled(0);
    }

  private:
    text_sink& out_;
    text_queue& queue_;
    char* memory_;
    std::size_t used_ = 0;
    bool handing_over_ = false;
};

// Formats blocks of input into the text, and ends it.
class block_formatter {
  public:
    block_formatter(text_buffer& text, line_end end) : text_(text), formatter_(end) {}

    void format(const unsigned char* data, std::size_t n) {
        char* const room = text_.room(step_room(n));
        text_.commit(static_cast<std::size_t>(formatter_.format(data, n, room) - room));
    }

    void finish() {
        char* const room = text_.room(step_room(0));
        text_.commit(static_cast<std::size_t>(formatter_.finish(room) - room));
        text_.finish();
    }

  private:
    text_buffer& text_;
    listing_formatter formatter_;
};

// The writing thread: writes every buffer of the queue until the one that ends
// the text.
void write_all(text_queue& queue, text_sink& out) {
    try {
        std::size_t n = 0;
        while (const char* text = queue.next(n)) {
            if (n == 0) return;
            out.write(text, n);
            queue.done();
        }
    } catch (...) {
        queue.fail(std::current_exception());
    }
}

// The writing thread, stopped and joined however the caller leaves.
class writing_thread {
  public:
    explicit writing_thread(text_queue& queue) : queue_(queue) {}
    writing_thread(const writing_thread&) = delete;
    writing_thread& operator=(const writing_thread&) = delete;
    ~writing_thread() {
        if (thread_.joinable()) {
            queue_.stop();
            thread_.join();
        }
    }

    // Starts the thread; false when the system cannot start one.
    bool start(thread_starter start, text_sink& out) {
        try {
            thread_ = start([this, &out] { write_all(queue_, out); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for the thread to write the rest, if it runs; throws what it threw.
    void finish() {
        if (!thread_.joinable()) return;
        thread_.join();
        queue_.rethrow_failure();
    }

  private:
    text_queue& queue_;
    std::thread thread_;
};

}  // namespace

void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end,
                   const listing_buffers& buffers) {
    // On a single processor the two threads would only take turns.
    bool background = out.background_writes() && std::thread::hardware_concurrency() != 1;
    const auto input = make_buffer<unsigned char>(buffers.block);
    // One buffer of text is all that a single thread uses.
    text_queue queue(std::max(buffers.text, step_room(buffers.block)),
                     background ? std::max<std::size_t>(buffers.texts, 1) : 1);
    text_buffer text(out, queue);
    block_formatter formatter(text, end);
    writing_thread writer(queue);
    text.put(header_line(input_path));
    while (const std::size_t got = in.read(input.get(), buffers.block)) {
        // Bytes past the block were never stored: there is nothing to format.
        if (got > buffers.block) {
            throw std::length_error("z80db: byte_source::read gave more bytes than asked for");
        }
        // A listing too long for one buffer of text: from here on a second thread
        // writes each buffer while this one formats the next.
        if (background && !text.fits(step_room(got))) {
            if (writer.start(buffers.start, out)) text.hand_over();
            background = false;  // started, or no thread to be had
        }
        formatter.format(input.get(), got);
    }
    formatter.finish();
    writer.finish();
}

}  // namespace z80db::detail
