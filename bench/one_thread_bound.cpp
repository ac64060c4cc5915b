// All of z80db's job from one thread but the formatting: it reads the input in
// 64 KiB blocks as z80db does, stores as many bytes of text for each block as the
// listing holds for it (a memset: no formatting at all), and writes that text out
// from a buffer of z80db's size whenever the next block's text might not fit.
// Whatever a one-thread z80db does beyond this is the formatting itself.
//
// usage: one_thread_bound INPUT BYTES OUTPUT
//   BYTES: the size of the listing of INPUT, shared out over the blocks
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t block = 64 * 1024;
// z80db's room for the text of one block, and its buffer of two such rooms.
constexpr std::size_t room = block * 4 + (block / 8 + 1) * 5 + 16;
constexpr std::size_t buffer_size = 2 * room;

bool write_all(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, text, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

int fail(const char* path) {
    std::fprintf(stderr, "one_thread_bound: %s: %s\n", path, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT BYTES OUTPUT\n", argv[0]);
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return fail(argv[1]);
    const unsigned long long text_bytes = std::strtoull(argv[2], nullptr, 10);
    const off_t input_bytes = lseek(in, 0, SEEK_END);
    if (input_bytes <= 0 || lseek(in, 0, SEEK_SET) != 0) return fail(argv[1]);
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return fail(argv[3]);

    std::vector<unsigned char> input(block);
    std::vector<char> text(buffer_size);
    unsigned long long read_so_far = 0;
    unsigned long long stored = 0;  // text bytes for the input read so far
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = read(in, input.data(), input.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(argv[1]);
        if (got == 0) break;
        if (used + room > text.size()) {
            if (!write_all(out, text.data(), used)) return fail(argv[3]);
            used = 0;
        }
        read_so_far += static_cast<unsigned long long>(got);
        const unsigned long long due =
            text_bytes * read_so_far / static_cast<unsigned long long>(input_bytes);
        const std::size_t n = std::min(static_cast<std::size_t>(due - stored), room);
        std::memset(text.data() + used, '#' ^ input[0], n);
        used += n;
        stored += n;
    }
    if (!write_all(out, text.data(), used)) return fail(argv[3]);
    return close(out) == 0 ? 0 : fail(argv[3]);
}
