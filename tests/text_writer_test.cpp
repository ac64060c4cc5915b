// The ring writer on its own and under write_listing, with rings and blocks small
// enough that the ring wraps, fills and hands text to the writing thread all the
// time: text kept whole and in order, failures reported wherever they happen,
// threads used only where allowed, and a single thread when none can be started.
#include "text_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels.hpp"
#include "text_compare.hpp"

namespace {

using z80db::detail::listing_buffers;
using z80db::detail::step_room;
using z80db::detail::text_writer;

// Records the text, and which threads wrote it; fails once more than fail_after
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
        if (std::this_thread::get_id() != caller) other_thread_writes = true;
    }
    bool background_writes() const override { return background_; }

    std::string text;
    int writes = 0;
    bool other_thread_writes = false;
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

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(n);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    return data;
}

std::thread no_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Text through the writer in steps: each asks room for `room` bytes and fills
// `used` of them, so that laps end early, fill the ring exactly, or wrap.
struct step {
    std::size_t room, used;
};

std::string through_writer(recording_sink& sink, std::size_t ring, const std::vector<step>& steps,
                           z80db::detail::thread_starter start = z80db::detail::start_thread) {
    std::string want;
    text_writer writer(sink, ring, start);
    char next = 'a';
    for (const auto& s : steps) {
        char* const text = writer.room(s.room);
        // Scratch past the text, as the kernels leave it.
        std::fill_n(text, s.room, '~');
        for (std::size_t i = 0; i < s.used; ++i) {
            text[i] = next;
            want += next;
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
        writer.commit(s.used);
    }
    writer.finish();
    return want;
}

TEST(TextWriter, KeepsTheTextWholeAndInOrder) {
    const struct {
        const char* what;
        std::size_t ring;
        std::vector<step> steps;
    } cases[] = {
        {"fits the ring", 16, {{4, 4}, {8, 3}, {4, 4}}},
        {"fills the ring exactly", 16, {{8, 8}, {8, 8}, {16, 16}, {16, 16}, {1, 1}}},
        {"a lap cut short, then a lap that fills the ring exactly",
         16,
         {{10, 10}, {10, 10}, {16, 16}, {16, 16}, {10, 10}, {16, 16}, {3, 3}}},
        {"a lap cut short, then one filled exactly in pieces",
         16,
         {{10, 10}, {8, 8}, {8, 8}, {8, 8}, {12, 12}, {8, 8}, {8, 8}, {5, 5}}},
        {"rooms larger than the text put in them",
         16,
         {{16, 1}, {16, 15}, {12, 2}, {16, 0}, {9, 9}, {16, 16}, {7, 3}}},
        {"the whole ring at each step", 8, {{8, 8}, {8, 8}, {8, 5}, {8, 8}, {8, 8}, {8, 1}}},
    };
    for (const auto& c : cases) {
        for (bool background : {false, true}) {
            for (bool slow : {false, true}) {
                recording_sink sink(background);
                sink.slow = slow;
                const std::string want = through_writer(sink, c.ring, c.steps);
                EXPECT_EQ(sink.text, want) << c.what << " background " << background;
            }
        }
    }
}

TEST(TextWriter, KeepsTheTextWholeForManyStepSizes) {
    std::mt19937 gen(9);
    for (int round = 0; round < 200; ++round) {
        const std::size_t ring = 1 + gen() % 64;
        std::vector<step> steps(gen() % 100);
        for (auto& s : steps) {
            s.room = 1 + gen() % ring;
            s.used = gen() % 4 == 0 ? s.room : gen() % (s.room + 1);
        }
        recording_sink sink(round % 4 != 0);
        sink.slow = round % 8 == 1;
        const std::string want = through_writer(sink, ring, steps);
        ASSERT_EQ(first_difference(sink.text, want), "none") << "round " << round;
    }
}

TEST(TextWriter, WritesTextThatFitsWithOneCallAndNoThread) {
    recording_sink sink(true);
    through_writer(sink, 64, {{10, 10}, {20, 20}, {34, 30}});
    EXPECT_EQ(sink.writes, 1);
    EXPECT_FALSE(sink.other_thread_writes);
}

TEST(TextWriter, WritesFromASecondThreadOnlyWhereTheSinkAllowsIt) {
    const std::vector<step> steps(200, step{30, 25});
    recording_sink refuses(false);
    through_writer(refuses, 64, steps);
    EXPECT_FALSE(refuses.other_thread_writes);
    EXPECT_GT(refuses.writes, 1);

    if (std::thread::hardware_concurrency() == 1) {
        GTEST_SKIP() << "one processor: no second thread is used";
    }
    recording_sink allows(true);
    through_writer(allows, 64, steps);
    EXPECT_TRUE(allows.other_thread_writes);
}

TEST(TextWriter, GoesOnAloneWhenNoThreadCanBeStarted) {
    const std::vector<step> steps(200, step{30, 25});
    recording_sink sink(true);
    const std::string want = through_writer(sink, 64, steps, no_thread);
    EXPECT_EQ(sink.text, want);
    EXPECT_FALSE(sink.other_thread_writes);
}

TEST(TextWriter, ReportsTheFailureOfTheLastWrite) {
    // With the text in the ring when finish() writes it, and with a writing thread.
    for (std::size_t steps : {2, 100}) {
        for (bool background : {false, true}) {
            recording_sink sink(background);
            sink.fail_at_end = steps * 10;
            EXPECT_THROW(through_writer(sink, 64, std::vector<step>(steps, {10, 10})),
                         std::runtime_error)
                << steps << " steps, background " << background;
        }
    }
}

TEST(TextWriter, ReportsAFailureWhereverItHappens) {
    // A disk that fills up at any point of the text, with the writing thread
    // busy, asleep, or racing the caller: every run must end with the failure.
    const std::vector<step> steps(300, step{24, 21});
    for (std::size_t fail_after = 0; fail_after < 300 * 21; fail_after += 13) {
        for (bool slow : {false, true}) {
            if (slow && fail_after % 10 != 0) continue;
            recording_sink sink(true);
            sink.slow = slow;
            sink.fail_after = fail_after;
            EXPECT_THROW(through_writer(sink, 64, steps), std::runtime_error) << fail_after;
            EXPECT_LE(sink.text.size(), fail_after);
        }
    }
}

// write_listing with small buffers against the plain reference.
std::string reference_listing(const std::vector<unsigned char>& data, std::string_view path,
                              z80db::line_end end) {
    recording_sink sink(false);
    memory_source in(data);
    z80db::write_listing(in, sink, path, end);
    return sink.text;
}

TEST(WriteListing, GivesTheSameTextWithAnyBuffers) {
    std::mt19937 gen(10);
    for (int round = 0; round < 120; ++round) {
        listing_buffers buffers;
        buffers.block = 1 + gen() % 300;
        buffers.ring = step_room(buffers.block) * (1 + gen() % 4) + gen() % 50;
        const auto data = random_bytes(gen() % 20'000, round);
        const std::string path(gen() % 3 == 0 ? 300 : 5, 'p');
        const auto end = round % 2 ? z80db::line_end::crlf : z80db::line_end::lf;
        recording_sink sink(round % 3 != 0);
        sink.slow = round % 10 == 1;
        memory_source in(data);
        z80db::detail::write_listing(in, sink, path, end, buffers);
        ASSERT_EQ(first_difference(sink.text, reference_listing(data, path, end)), "none")
            << "round " << round << " block " << buffers.block << " ring " << buffers.ring;
    }
}

TEST(WriteListing, RoomForAStepHoldsTheLongestText) {
    // Two-digit bytes and carriage returns: the most text per byte. With the ring
    // exactly the room of one block, every block's text fills it to its last
    // byte, and any text or scratch written past the room lands outside it, where
    // the sanitizers see it.
    const std::vector<unsigned char> data(5000, 0xff);
    for (std::size_t block : {1, 7, 8, 9, 64, 1000}) {
        for (bool background : {false, true}) {
            listing_buffers buffers;
            buffers.block = block;
            buffers.ring = step_room(block);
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
    buffers.ring = 3 * step_room(buffers.block);
    const std::size_t total = reference_listing(data, "x", z80db::line_end::lf).size();
    for (std::size_t fail_after = 0; fail_after < total; fail_after += 37) {
        recording_sink sink(true);
        sink.slow = fail_after % 10 == 0;
        sink.fail_after = fail_after;
        memory_source in(data);
        EXPECT_THROW(z80db::detail::write_listing(in, sink, "x", z80db::line_end::lf, buffers),
                     std::runtime_error)
            << fail_after;
    }
    // And on the very last write.
    recording_sink sink(true);
    sink.fail_at_end = total;
    memory_source in(data);
    EXPECT_THROW(z80db::detail::write_listing(in, sink, "x", z80db::line_end::lf, buffers),
                 std::runtime_error);
}

}  // namespace
