#include "text_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace z80db::detail {

std::thread start_thread(std::function<void()> f) {
    return std::thread(std::move(f));
}

namespace {

// Text gathered for the sink and written out whenever the next piece would not
// fit: a listing that fits is written with one call.
class text_buffer {
  public:
    text_buffer(text_sink& out, std::size_t size)
        : out_(out), size_(size), memory_(std::make_unique_for_overwrite<char[]>(size)) {}

    // Room for n bytes, n at most the buffer's size, after writing out what is
    // gathered when they would not fit beside it.
    char* room(std::size_t n) {
        if (used_ + n > size_) flush();
        return memory_.get() + used_;
    }

    // The first n bytes of the last room are text.
    void commit(std::size_t n) { used_ += n; }

    // True when n more bytes fit beside what is gathered.
    bool fits(std::size_t n) const { return used_ + n <= size_; }

    // Text of any length.
    void put(std::string_view text) {
        while (!text.empty()) {
            const std::size_t n = std::min(size_, text.size());
            std::copy_n(text.data(), n, room(n));
            commit(n);
            text.remove_prefix(n);
        }
    }

    // Writes out what is gathered.
    void flush() {
        if (used_ > 0) out_.write(memory_.get(), used_);
        used_ = 0;
    }

  private:
    text_sink& out_;
    const std::size_t size_;
    const std::unique_ptr<char[]> memory_;
    std::size_t used_ = 0;
};

// Formats a block of input into the text, and ends it.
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
        text_.flush();
    }

  private:
    text_buffer& text_;
    listing_formatter formatter_;
};

// Blocks of input on their way from the caller, which reads them, to the writing
// thread, which formats and writes them, in the order read. A block of no bytes
// ends the input. Until a writing thread takes blocks, the caller reads every
// block into the same place and formats it itself.
class block_queue {
  public:
    block_queue(std::size_t block, std::size_t count)
        : block_(block),
          count_(count),
          refill_(std::max<std::size_t>(count / 2, 1)),
          memory_(std::make_unique_for_overwrite<unsigned char[]>(block * count)),
          sizes_(std::make_unique<std::size_t[]>(count)) {}

    // The caller's next block to read into; waits while every block is in use.
    // Throws what the writing thread threw.
    unsigned char* to_fill() {
        std::unique_lock lock(mutex_);
        if (filled_ - taken_ == count_ && !error_) {
            caller_asleep_ = true;
            // Woken with half of the queue free, not just one block: fewer wakes.
            block_free_.wait(lock,
                             [&] { return count_ - (filled_ - taken_) >= refill_ || error_; });
            caller_asleep_ = false;
        }
        if (error_) std::rethrow_exception(error_);
        return at(filled_);
    }

    // The caller read n bytes into the block to_fill() gave.
    void filled(std::size_t n) {
        const std::lock_guard lock(mutex_);
        sizes_[filled_ % count_] = n;
        ++filled_;
        if (writer_asleep_) block_ready_.notify_one();
    }

    // The writing thread's next block, whose size goes to n; waits for it. Null
    // once the caller has stopped the queue.
    const unsigned char* next(std::size_t& n) {
        std::unique_lock lock(mutex_);
        if (filled_ == taken_ && !stopping_) {
            writer_asleep_ = true;
            block_ready_.wait(lock, [&] { return filled_ != taken_ || stopping_; });
            writer_asleep_ = false;
        }
        if (stopping_) return nullptr;
        n = sizes_[taken_ % count_];
        return at(taken_);
    }

    // The writing thread is done with the block next() gave.
    void done() {
        const std::lock_guard lock(mutex_);
        ++taken_;
        if (caller_asleep_ && count_ - (filled_ - taken_) >= refill_) block_free_.notify_one();
    }

    // The writing thread failed: the caller hears of it at its next to_fill().
    void fail(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        error_ = std::move(error);
        block_free_.notify_one();
    }

    // The writing thread is to end without taking more blocks.
    void stop() {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        block_ready_.notify_one();
    }

    // Throws what the writing thread threw, if anything.
    void rethrow_failure() {
        const std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    unsigned char* at(std::size_t count) const { return memory_.get() + count % count_ * block_; }

    const std::size_t block_;
    const std::size_t count_;
    const std::size_t refill_;  // free blocks at which the sleeping caller is woken
    const std::unique_ptr<unsigned char[]> memory_;
    const std::unique_ptr<std::size_t[]> sizes_;

    // All of the following is guarded by mutex_.
    std::size_t filled_ = 0;  // blocks read by the caller
    std::size_t taken_ = 0;   // blocks the writing thread is done with
    bool stopping_ = false;
    bool caller_asleep_ = false;
    bool writer_asleep_ = false;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable block_ready_;  // the writing thread sleeps on it
    std::condition_variable block_free_;   // the caller sleeps on it
};

// The writing thread: formats and writes every block of the queue until the one
// that ends the input, then ends the listing.
void format_and_write(block_queue& queue, block_formatter& formatter) {
    try {
        std::size_t n = 0;
        while (const unsigned char* data = queue.next(n)) {
            if (n == 0) {
                formatter.finish();
                return;
            }
            formatter.format(data, n);
            queue.done();
        }
    } catch (...) {
        queue.fail(std::current_exception());
    }
}

// The writing thread, stopped and joined however the caller leaves.
class writing_thread {
  public:
    explicit writing_thread(block_queue& queue) : queue_(queue) {}
    writing_thread(const writing_thread&) = delete;
    writing_thread& operator=(const writing_thread&) = delete;
    ~writing_thread() {
        if (thread_.joinable()) {
            queue_.stop();
            thread_.join();
        }
    }

    // Starts the thread; false when the system cannot start one.
    bool start(thread_starter start, block_formatter& formatter) {
        try {
            thread_ = start([this, &formatter] { format_and_write(queue_, formatter); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for the thread to end the listing; throws what it threw.
    void finish() {
        thread_.join();
        queue_.rethrow_failure();
    }

  private:
    block_queue& queue_;
    std::thread thread_;
};

}  // namespace

void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end,
                   const listing_buffers& buffers) {
    text_buffer text(out, std::max(buffers.text, step_room(buffers.block)));
    block_formatter formatter(text, end);
    block_queue queue(buffers.block, std::max<std::size_t>(buffers.blocks, 1));
    // On a single processor the two threads would only take turns.
    bool background = out.background_writes() && std::thread::hardware_concurrency() != 1;
    writing_thread writer(queue);
    text.put(header_line(input_path));
    // This thread formats and writes while the text fits one buffer.
    for (;;) {
        unsigned char* const block = queue.to_fill();
        const std::size_t got = in.read(block, buffers.block);
        if (got == 0) {
            formatter.finish();
            return;
        }
        // A listing too long for one buffer of text: a second thread formats and
        // writes from this block on, while this one only reads.
        if (background && !text.fits(step_room(got))) {
            if (writer.start(buffers.start, formatter)) {
                queue.filled(got);
                break;
            }
            background = false;  // no thread to be had: everything from this one
        }
        formatter.format(block, got);
    }
    for (std::size_t got = 1; got != 0;) {
        unsigned char* const block = queue.to_fill();
        got = in.read(block, buffers.block);
        queue.filled(got);
    }
    writer.finish();
}

}  // namespace z80db::detail
