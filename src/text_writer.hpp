// Writes a listing from a byte_source to a text_sink. Where the sink allows it and
// the listing outgrows one buffer of text, a second thread takes over the writing
// while the caller's thread reads and formats: the caller fills buffers of text in
// a small queue, and the writing thread writes each out whole. The write calls
// take most of the time, and the formatting then hides behind them. The threads
// hand buffers over under a mutex and sleep on condition variables: neither ever
// spins. Waking a sleeping thread is slow, the slower the longer it slept, so the
// writer is never made to wait for the caller while it could write: the caller, much
// faster than the writes, fills the queue and sleeps until half of it is free
// again, while the other half is still there to write.
#ifndef Z80DB_TEXT_WRITER_HPP
#define Z80DB_TEXT_WRITER_HPP

#include <cstddef>
#include <functional>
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

// The buffers of write_listing: input bytes read and formatted at a time, text
// gathered before each write (at least the room of one block; it is made so when
// smaller), and buffers of that text in the queue between the threads.
struct listing_buffers {
    std::size_t block = std::size_t{64} * 1024;
    std::size_t text = 2 * step_room(std::size_t{64} * 1024);
    std::size_t texts = 3;
    thread_starter start = start_thread;
};

// write_listing with buffers of the given sizes.
void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end,
                   const listing_buffers& buffers);

}  // namespace z80db::detail

#endif
