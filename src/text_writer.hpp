// Hands listing text to a sink through a ring of bytes. Where the sink allows it
// and the text outgrows the ring, a second thread writes the text while the
// caller formats more, so that formatting hides behind the write calls. The two
// threads hand over under a mutex and sleep on condition variables: neither ever
// spins. Waking a sleeping thread takes tens of microseconds, so the writer must
// never wait for the caller while it could write: it writes in pieces of an
// eighth of the ring, and wakes the caller only once more than half of the ring
// is free, with the rest still queued to write while the caller wakes up. The
// caller, faster than the writes, then fills the ring and sleeps again: one
// wake for every few blocks.
#ifndef Z80DB_TEXT_WRITER_HPP
#define Z80DB_TEXT_WRITER_HPP

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "z80db/listing.hpp"

namespace z80db::detail {

// Starts a thread that runs f; throws std::system_error when the system cannot
// start one (no threads or memory left for its stack). Every writing thread is
// started through it, so that this is the one place to fail.
std::thread start_thread(std::function<void()> f);

// Something that starts threads the way start_thread does: tests give one that
// fails.
using thread_starter = std::thread (*)(std::function<void()>);

// Room that a step of n input bytes may use at most: the text of the worst case
// (two-digit bytes, carriage return and line feed) and the kernels' scratch.
constexpr std::size_t step_room(std::size_t n) noexcept {
    return listing_formatter::max_text_size(n);
}

// The buffers of write_listing: input bytes read and formatted at a time, and the
// ring of text, which holds at least the room of one block.
struct listing_buffers {
    std::size_t block = std::size_t{64} * 1024;
    std::size_t ring = 6 * step_room(std::size_t{64} * 1024);
    thread_starter start = start_thread;
};

// write_listing with buffers of the given sizes.
void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end,
                   const listing_buffers& buffers);

class text_writer {
  public:
    // A ring of size bytes. The writing thread starts only when the ring is first
    // full, so that a text that fits in it is written with one call and no thread;
    // if it cannot start, the caller writes everything itself. Where the sink
    // takes no writes from a second thread, the caller writes a third of the ring
    // at a time.
    text_writer(text_sink& out, std::size_t size, thread_starter start = start_thread);
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;
    // Abandons what is not written yet; after a failure, that is all there is to do.
    ~text_writer();

    // Room for n bytes of text in one piece, n at most the ring's size; waits for
    // the writer when the ring is full. Throws what the sink threw.
    char* room(std::size_t n);

    // The first n bytes of the last room are text to write.
    void commit(std::size_t n);

    // Text of any length, copied in through the ring.
    void put(std::string_view text);

    // Writes what is left and returns once everything is written. Throws what the
    // sink threw.
    void finish();

    // True once a second thread has taken over the writes.
    bool writing_in_background() const { return thread_.joinable(); }

  private:
    // Positions count bytes from the start of the text, gaps included: a lap of
    // the ring is size_ bytes. When a room does not fit before the end of the
    // ring, the lap's text stops short at cut_ and the next lap begins.
    static constexpr std::size_t no_cut = static_cast<std::size_t>(-1);
    char* at(std::size_t position) const { return memory_.get() + position % size_; }
    std::size_t lap_end(std::size_t position) const { return position - position % size_ + size_; }
    bool start_background();
    void write_in_background();
    bool may_go_on(std::size_t n) const;
    void wait_for_writer(std::unique_lock<std::mutex>& lock, std::size_t n);
    void wake_caller();
    void stop();

    text_sink& out_;
    const std::size_t size_;
    const std::unique_ptr<char[]> memory_;
    bool background_;
    const thread_starter start_;
    const std::size_t piece_;   // text that the writer waits for, and writes at most, at a time
    const std::size_t refill_;  // free room at which the sleeping caller is woken
    const std::size_t alone_;   // text written at a time by the caller alone

    // All of the following is guarded by mutex_ once the thread runs.
    std::size_t head_ = 0;  // end of the text committed, moved by the caller
    std::size_t tail_ = 0;  // end of the text written, moved by the writer
    std::size_t cut_ = no_cut;
    bool stopping_ = false;
    bool writer_asleep_ = false;
    bool caller_asleep_ = false;
    std::size_t caller_wants_ = 0;  // the room at which the sleeping caller is woken
    std::exception_ptr error_;      // what the sink threw on the writer's thread

    std::mutex mutex_;
    std::condition_variable text_ready_;  // the writer sleeps on it
    std::condition_variable room_made_;   // the caller sleeps on it
    std::thread thread_;
};

}  // namespace z80db::detail

#endif
