// write_listing with blocks, text buffers and queues of them small enough that the
// queue wraps, fills and hands text to the writing thread all the time: text kept
// whole and in order, failures of reads and writes reported wherever they happen,
// the second thread used only where the sink allows it and the source read only
// on the caller's thread, and a single thread when none can be started.
#include "text_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "text_compare.hpp"

namespace {

using z80db::detail::listing_buffers;
using z80db::detail::step_room;

// Records the text, which threads wrote it, and whether the caller wrote after the
// other thread had begun (the text would then be out of order); fails once more than fail_after
// bytes would have been taken, or on the write that would end the text at
// fail_at_end bytes.
class recording_sink final : public z80db::text_sink {
  public:
    explicit recording_sink(bool background) : background_(background) {}
    void write(const char* part, std::size_t n) override {
        const std::lock_guard lock(mutex_);
        if (text.size() + n > fail_after || text.size() + n == fail_at_end) {
            throw std::runtime_error("disk full");
        }
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
        text.append(part, n);
        ++writes;
        if (std::this_thread::get_id() != caller) {
            other_thread_writes = true;
        } else if (other_thread_writes) {
            caller_wrote_after_other = true;
        }
    }
    bool background_writes() const override { return background_; }

    std::string text;
    int writes = 0;
    bool other_thread_writes = false;
    bool caller_wrote_after_other = false;
    bool slow = false;
    std::size_t fail_after = SIZE_MAX;
    std::size_t fail_at_end = SIZE_MAX;

  private:
    bool background_;
    std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex_;
};

class memory_source final : public z80db::byte_source {
  public:
    explicit memory_source(const std::vector<unsigned char>& data) : data_(data) {}
    std::size_t read(unsigned char* buf, std::size_t n) override {
        n = std::min(n, data_.size() - pos_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
        pos_ += n;
        return n;
    }

  private:
    const std::vector<unsigned char>& data_;
    std::size_t pos_ = 0;
};

// Gives at most `most` bytes a read, records whether any read came from another
// thread than the one that made it, and fails (std::invalid_argument) at read
// number fail_at_read.
class chunked_source final : public z80db::byte_source {
  public:
    chunked_source(const std::vector<unsigned char>& data, std::size_t most,
                   std::size_t fail_at_read = SIZE_MAX)
        : data_(data), most_(most), fail_at_read_(fail_at_read) {}
    std::size_t read(unsigned char* buf, std::size_t n) override {
        if (std::this_thread::get_id() != caller_) other_thread_reads = true;
        if (++reads_ == fail_at_read_) throw std::invalid_argument("bad sector");
        n = std::min({n, most_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
        pos_ += n;
        return n;
    }

    bool other_thread_reads = false;

  private:
    const std::vector<unsigned char>& data_;
    std::size_t most_;
    std::size_t fail_at_read_;
    std::size_t reads_ = 0;
    std::size_t pos_ = 0;
    std::thread::id caller_ = std::this_thread::get_id();
};

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(n);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    return data;
}

std::thread no_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Starts threads as write_listing would, and counts them.
int threads_started = 0;
std::thread counted_thread(std::function<void()> f) {
    ++threads_started;
    return z80db::detail::start_thread(std::move(f));
}

// write_listing with small buffers against the plain reference.
std::string reference_listing(const std::vector<unsigned char>& data, std::string_view path,
                              z80db::line_end end) {
    recording_sink sink(false);
    memory_source in(data);
    z80db::write_listing(in, sink, path, end);
    return sink.text;
}

// write_listing with the given buffers, over a source that gives at most `most`
// bytes a read (as a pipe may); returns the text the reference gives.
std::string through_writer(recording_sink& sink, const std::vector<unsigned char>& data,
                           listing_buffers buffers, std::size_t most = SIZE_MAX) {
    chunked_source in(data, most);
    z80db::detail::write_listing(in, sink, "in.bin", z80db::line_end::lf, buffers);
    return reference_listing(data, "in.bin", z80db::line_end::lf);
}

listing_buffers buffers_of(std::size_t block, std::size_t texts, std::size_t text) {
    listing_buffers buffers;
    buffers.block = block;
    buffers.texts = texts;
    buffers.text = text;
    return buffers;
}

TEST(WriteListing, KeepsTheTextWholeAndInOrder) {
    const struct {
        const char* what;
        std::size_t block, texts, text, input, most;
    } cases[] = {
        {"fits one buffer of text", 64, 4, 4096, 300, SIZE_MAX},
        {"every block fills the text to its room", 16, 4, step_room(16), 5000, SIZE_MAX},
        {"a queue of one buffer", 16, 1, step_room(16), 5000, SIZE_MAX},
        {"a queue of two buffers", 24, 2, 2 * step_room(24), 5000, SIZE_MAX},
        {"an input that ends with a whole block", 32, 3, step_room(32), 32 * 50, SIZE_MAX},
        {"short reads, as from a pipe", 40, 3, step_room(40) + 7, 5000, 13},
        {"reads of one byte", 8, 2, step_room(8), 700, 1},
        {"no input at all", 16, 2, step_room(16), 0, SIZE_MAX},
    };
    for (const auto& c : cases) {
        const auto data = random_bytes(c.input, 3);
        for (bool background : {false, true}) {
            for (bool slow : {false, true}) {
                recording_sink sink(background);
                sink.slow = slow;
                const std::string want =
                    through_writer(sink, data, buffers_of(c.block, c.texts, c.text), c.most);
                EXPECT_EQ(first_difference(sink.text, want), "none")
                    << c.what << " background " << background << " slow " << slow;
                EXPECT_FALSE(sink.caller_wrote_after_other) << c.what << " slow " << slow;
            }
        }
    }
}

TEST(WriteListing, WritesTextThatFitsWithOneCallAndNoThread) {
    recording_sink sink(true);
    listing_buffers buffers = buffers_of(64, 4, 8192);
    buffers.start = counted_thread;
    threads_started = 0;
    through_writer(sink, random_bytes(1000, 4), buffers, 100);
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(threads_started, 0);
}

// A text whose room exactly fills the buffer is still one write: the room asked
// for the last block, and for the final line break, ends on the buffer's last
// byte. With one byte less of buffer, the same text takes two writes, which
// shows that each case is on the edge.
TEST(WriteListing, WritesTextThatExactlyFillsTheBufferWithOneCall) {
    using z80db::line_end;
    constexpr std::size_t block = 64;
    const std::size_t header = z80db::header_line("in.bin").size();
    // The text before the last block's, and that block's room.
    const auto last_block_fills = [&](const std::vector<unsigned char>& data, line_end end) {
        const std::vector<unsigned char> before(data.begin(), data.end() - block);
        const std::size_t line_break = end == line_end::crlf ? 2 : 1;
        return reference_listing(before, "in.bin", end).size() - line_break + step_room(block);
    };
    const struct {
        const char* what;
        std::vector<unsigned char> data;
        line_end end;
        std::function<std::size_t(const std::vector<unsigned char>&, line_end)> text;
    } cases[] = {
        {"the header and one block's room", random_bytes(block, 13), line_end::lf,
         [&](const auto&, line_end) { return header + step_room(block); }},
        {"the last of several blocks' room", random_bytes(5 * block, 14), line_end::lf,
         last_block_fills},
        // Every byte two digits, and lines ended by two bytes: each block's text
        // leaves exactly the room of the final line break.
        {"the longest text, up to the room of the final line break",
         std::vector<unsigned char>(5 * block, 0xff), line_end::crlf, last_block_fills},
    };
    for (const auto& c : cases) {
        const std::size_t text = c.text(c.data, c.end);
        for (const bool background : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (background ? ", background writes" : ""));
            for (const std::size_t size : {text, text - 1}) {
                recording_sink sink(background);
                listing_buffers buffers = buffers_of(block, 3, size);
                buffers.start = counted_thread;
                threads_started = 0;
                memory_source in(c.data);
                z80db::detail::write_listing(in, sink, "in.bin", c.end, buffers);
                EXPECT_EQ(first_difference(sink.text, reference_listing(c.data, "in.bin", c.end)),
                          "none");
                EXPECT_EQ(sink.writes, size == text ? 1 : 2) << size << " bytes of buffer";
                if (size == text) {
                    EXPECT_EQ(threads_started, 0);
                }
            }
        }
    }
}

TEST(WriteListing, WritesFromASecondThreadOnlyWhereTheSinkAllowsItAndReadsOnlyFromTheCaller) {
    const auto data = random_bytes(20'000, 5);
    recording_sink refuses(false);
    through_writer(refuses, data, buffers_of(64, 4, step_room(64)));
    EXPECT_FALSE(refuses.other_thread_writes);
    EXPECT_GT(refuses.writes, 1);

    if (std::thread::hardware_concurrency() == 1) {
        GTEST_SKIP() << "one processor: no second thread is used";
    }
    recording_sink allows(true);
    chunked_source in(data, SIZE_MAX);
    z80db::detail::write_listing(in, allows, "in.bin", z80db::line_end::lf,
                                 buffers_of(64, 4, step_room(64)));
    EXPECT_TRUE(allows.other_thread_writes);
    // The source is read on the caller's thread alone, as its interface promises.
    EXPECT_FALSE(in.other_thread_reads);
}

TEST(WriteListing, ReportsTheFailureOfTheLastWrite) {
    // A listing written with one call, and one whose last write comes from the
    // writing thread.
    for (std::size_t input : {100, 20'000}) {
        for (bool background : {false, true}) {
            const auto data = random_bytes(input, 6);
            recording_sink sink(background);
            sink.fail_at_end = reference_listing(data, "in.bin", z80db::line_end::lf).size();
            EXPECT_THROW(through_writer(sink, data, buffers_of(64, 2, 2 * step_room(64))),
                         std::runtime_error)
                << input << " bytes, background " << background;
        }
    }
}

TEST(WriteListing, ReportsAFailedReadWithTheWritingThreadRunning) {
    // The writing thread is stopped and joined, whatever it is doing, and the
    // read's failure is what the caller hears of.
    const auto data = random_bytes(20'000, 7);
    for (std::size_t fail_at_read = 1; fail_at_read < 300; fail_at_read += 7) {
        for (bool slow : {false, true}) {
            recording_sink sink(true);
            sink.slow = slow;
            chunked_source in(data, SIZE_MAX, fail_at_read);
            EXPECT_THROW(z80db::detail::write_listing(in, sink, "in.bin", z80db::line_end::lf,
                                                      buffers_of(64, 3, step_room(64))),
                         std::invalid_argument)
                << fail_at_read;
        }
    }
}

TEST(WriteListing, GivesTheSameTextWithAnyBuffers) {
    std::mt19937 gen(10);
    for (int round = 0; round < 120; ++round) {
        listing_buffers buffers;
        buffers.block = 1 + gen() % 300;
        buffers.texts = 1 + gen() % 4;
        buffers.text = step_room(buffers.block) * (1 + gen() % 4) + gen() % 50;
        const auto data = random_bytes(gen() % 20'000, round);
        const std::string path(gen() % 3 == 0 ? 300 : 5, 'p');
        const auto end = round % 2 ? z80db::line_end::crlf : z80db::line_end::lf;
        recording_sink sink(round % 3 != 0);
        sink.slow = round % 10 == 1;
        memory_source in(data);
        z80db::detail::write_listing(in, sink, path, end, buffers);
        ASSERT_EQ(first_difference(sink.text, reference_listing(data, path, end)), "none")
            << "round " << round << " block " << buffers.block << " texts " << buffers.texts
            << " text " << buffers.text;
    }
}

TEST(WriteListing, RoomForAStepHoldsTheLongestText) {
    // Two-digit bytes and carriage returns: the most text per byte. With the text
    // buffer exactly the room of one block, every block's text fills it to its
    // last byte, and any text or scratch written past the room lands outside it,
    // where the sanitizers see it.
    const std::vector<unsigned char> data(5000, 0xff);
    for (std::size_t block : {1, 7, 8, 9, 64, 1000}) {
        for (bool background : {false, true}) {
            listing_buffers buffers;
            buffers.block = block;
            buffers.text = step_room(block);
            recording_sink sink(background);
            memory_source in(data);
            z80db::detail::write_listing(in, sink, "x", z80db::line_end::crlf, buffers);
            ASSERT_EQ(
                first_difference(sink.text, reference_listing(data, "x", z80db::line_end::crlf)),
                "none")
                << "block " << block;
        }
    }
    // The room against the text and scratch of every kernel and start column.
    for (const auto& kernel : z80db::detail::available_kernels()) {
        for (std::size_t lines = 0; lines <= 40; ++lines) {
            const std::size_t n = lines * z80db::bytes_per_line;
            std::string text(step_room(n) + 64, '\x55');
            kernel.run(data.data(), lines, text.data(), true);
            EXPECT_EQ(text.find_first_not_of('\x55', step_room(n)), std::string::npos)
                << kernel.name << " lines " << lines;
        }
    }
    for (std::size_t column = 0; column < z80db::bytes_per_line; ++column) {
        for (std::size_t n = 0; n <= 200; ++n) {
            z80db::listing_formatter f(z80db::line_end::crlf);
            std::string lead(z80db::listing_formatter::max_text_size(column), '\0');
            f.format(data.data(), column, lead.data());
            std::string text(step_room(n) + 64, '\x55');
            f.finish(f.format(data.data(), n, text.data()));
            EXPECT_EQ(text.find_first_not_of('\x55', step_room(n)), std::string::npos)
                << "column " << column << " n " << n;
        }
    }
}

TEST(WriteListing, GoesOnAloneWhenNoThreadCanBeStarted) {
    const auto data = random_bytes(300'000, 11);
    listing_buffers buffers;
    buffers.start = no_thread;
    recording_sink sink(true);
    memory_source in(data);
    z80db::detail::write_listing(in, sink, "in.bin", z80db::line_end::lf, buffers);
    EXPECT_EQ(first_difference(sink.text, reference_listing(data, "in.bin", z80db::line_end::lf)),
              "none");
    EXPECT_FALSE(sink.other_thread_writes);
}

TEST(WriteListing, ReportsAFailureWhereverItHappens) {
    const auto data = random_bytes(6000, 12);
    listing_buffers buffers;
    buffers.block = 40;
    buffers.texts = 3;
    buffers.text = step_room(buffers.block);
    const std::size_t total = reference_listing(data, "x", z80db::line_end::lf).size();
    for (std::size_t fail_after = 0; fail_after < total; fail_after += 29) {
        recording_sink sink(true);
        sink.slow = fail_after % 10 == 0;
        sink.fail_after = fail_after;
        memory_source in(data);
        EXPECT_THROW(z80db::detail::write_listing(in, sink, "x", z80db::line_end::lf, buffers),
                     std::runtime_error)
            << fail_after;
        EXPECT_LE(sink.text.size(), fail_after);
    }
    // And on the very last write.
    recording_sink sink(true);
    sink.fail_at_end = total;
    memory_source in(data);
    EXPECT_THROW(z80db::detail::write_listing(in, sink, "x", z80db::line_end::lf, buffers),
                 std::runtime_error);
}

}  // namespace
