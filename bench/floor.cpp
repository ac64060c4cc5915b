// The floor of the job: writes a given number of bytes to a file from one hot
// buffer in 128 KiB writes, as cat does, with no input to read and nothing to
// format. z80db writing a listing of that size cannot take less time than this.
//
// usage: floor BYTES OUTPUT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BYTES OUTPUT\n", argv[0]);
        return 2;
    }
    unsigned long long left = std::strtoull(argv[1], nullptr, 10);
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "floor: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Text of the listing's kind, so that nothing about the bytes differs.
    std::string line = "\tdb\t#1f,#a,#ff,#3c,#80,#7,#e2,#55\n";
    std::vector<char> buffer(128 * 1024);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = line[i % line.size()];
    while (left > 0) {
        const std::size_t n = left < buffer.size() ? left : buffer.size();
        const ssize_t put = write(fd, buffer.data(), n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            std::fprintf(stderr, "floor: %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        left -= static_cast<unsigned long long>(put);
    }
    return close(fd) == 0 ? 0 : 1;
}
