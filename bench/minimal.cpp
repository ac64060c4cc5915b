// The least that a conversion of a small input can cost a process: reads the
// input whole, writes as many bytes of text as its listing holds to the output
// (made, or emptied) in one write, and closes both. No formatting, no checks,
// no temporary file, no heap. bench/startup.sh builds it with the program's
// own linking and times the program against it.
//
// usage: minimal INPUT BYTES OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {
char input[1 << 16];
char text[1 << 16];
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return 1;
    while (read(in, input, sizeof input) > 0) {
    }
    std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    if (bytes > sizeof text) bytes = sizeof text;
    // Text of the listing's kind, so that nothing about the bytes differs.
    static const char line[] = "\tdb\t#1f,#a,#ff,#3c,#80,#7,#e2,#55\n";
    for (std::size_t i = 0; i < bytes; ++i) text[i] = line[i % (sizeof line - 1)];
    const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return 1;
    const bool written = write(out, text, bytes) == static_cast<ssize_t>(bytes);
    return written && close(out) == 0 && close(in) == 0 ? 0 : 1;
}
