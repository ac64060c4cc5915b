#include "text_writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace z80db::detail {

std::thread start_thread(std::function<void()> f) {
    return std::thread(std::move(f));
}

text_writer::text_writer(text_sink& out, std::size_t size, thread_starter start)
    : out_(out),
      size_(size),
      memory_(std::make_unique_for_overwrite<char[]>(size)),
      // On a single processor the two threads would only take turns.
      background_(out.background_writes() && std::thread::hardware_concurrency() != 1),
      start_(start),
      piece_(std::max<std::size_t>(size / 8, 1)),
      refill_(size / 8 * 5),
      alone_(size / 3) {}

text_writer::~text_writer() {
    stop();
}

bool text_writer::start_background() {
    try {
        thread_ = start_([this] { write_in_background(); });
    } catch (const std::system_error&) {
        // No thread to be had: write everything from this one.
        background_ = false;
    }
    return thread_.joinable();
}

char* text_writer::room(std::size_t n) {
    if (!thread_.joinable()) {
        // Written from this thread alone, the text goes out a part of the ring
        // at a time, while it is still in this processor's cache.
        if (head_ + n <= (background_ ? size_ : alone_)) return at(head_);
        // Full: hand the text to a writing thread, or write it all here.
        if (!background_ || !start_background()) {
            if (head_ > 0) out_.write(memory_.get(), head_);
            head_ = 0;
            return memory_.get();
        }
    }
    std::unique_lock lock(mutex_);
    if (size_ - head_ % size_ < n) {
        // Too little room before the end of the ring: this lap's text stops here
        // and the next lap begins. One cut at a time: the writer has to be past
        // the last one.
        if (cut_ != no_cut) wait_for_writer(lock, 0);
        if (!error_) {
            cut_ = head_;
            head_ = lap_end(head_);
            if (writer_asleep_) text_ready_.notify_one();
        }
    }
    wait_for_writer(lock, n);
    if (error_) std::rethrow_exception(error_);
    return at(head_);
}

// True when the caller may go on: there is room for n more bytes of text (with n
// zero: the writer has passed the last cut), or the writer has failed.
bool text_writer::may_go_on(std::size_t n) const {
    if (error_) return true;
    return n == 0 ? cut_ == no_cut : head_ + n - tail_ <= size_;
}

void text_writer::wait_for_writer(std::unique_lock<std::mutex>& lock, std::size_t n) {
    if (may_go_on(n)) return;
    // The writer may be waiting for a longer run of text: it is not coming.
    caller_asleep_ = true;
    // Woken with room for several blocks, not just this one: fewer wakes.
    caller_wants_ = n == 0 ? 0 : std::max(n, refill_);
    if (writer_asleep_) text_ready_.notify_one();
    room_made_.wait(lock, [&] { return may_go_on(n); });
    caller_asleep_ = false;
}

// Wakes the caller if it is asleep and may now go on.
void text_writer::wake_caller() {
    if (caller_asleep_ && may_go_on(caller_wants_)) room_made_.notify_one();
}

void text_writer::commit(std::size_t n) {
    if (!thread_.joinable()) {
        head_ += n;
        return;
    }
    const std::lock_guard lock(mutex_);
    head_ += n;
    if (writer_asleep_ && head_ - tail_ >= piece_) text_ready_.notify_one();
}

void text_writer::put(std::string_view text) {
    const std::size_t piece = std::max<std::size_t>(size_ / 2, 1);
    while (!text.empty()) {
        const std::size_t n = std::min(piece, text.size());
        std::copy_n(text.data(), n, room(n));
        commit(n);
        text.remove_prefix(n);
    }
}

void text_writer::finish() {
    if (!thread_.joinable()) {
        out_.write(memory_.get(), head_);
        head_ = 0;
        return;
    }
    {
        std::unique_lock lock(mutex_);
        // Everything written means room for the whole ring.
        wait_for_writer(lock, size_);
    }
    stop();
    if (error_) std::rethrow_exception(error_);
}

void text_writer::write_in_background() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tail_ == cut_) {
            // The rest of this lap is unused: the text goes on at the next.
            tail_ = lap_end(cut_);
            cut_ = no_cut;
            wake_caller();
            continue;
        }
        if (stopping_) return;
        if (head_ - tail_ < piece_ && !(caller_asleep_ && head_ > tail_)) {
            // Too little text to be worth a write: wait for a piece of it, so
            // that the caller seldom has to wake this thread.
            writer_asleep_ = true;
            text_ready_.wait(lock);
            writer_asleep_ = false;
            continue;
        }
        // A piece of the text that is ready, up to the end of its lap. Between
        // pieces the caller hears of the room made.
        const std::size_t start = tail_;
        const std::size_t end = std::min({head_, cut_, lap_end(tail_), tail_ + piece_});
        lock.unlock();
        try {
            out_.write(at(start), end - start);
        } catch (...) {
            lock.lock();
            error_ = std::current_exception();
            wake_caller();
            return;
        }
        lock.lock();
        tail_ = end;
        wake_caller();
    }
}

void text_writer::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        text_ready_.notify_one();
    }
    thread_.join();
}

}  // namespace z80db::detail
