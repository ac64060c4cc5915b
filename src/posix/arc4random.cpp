// arc4random for the C++ runtime linked into the program. libstdc++'s
// std::random_device refers to it, and its object comes along with the
// runtime's string code whether the program uses random_device or not (it does
// not); glibc has it only from 2.36 on, so the reference alone would keep the
// program from starting with an older C library (Ubuntu 22.04 has 2.35). Defined
// here, it is linked from the program rather than from the C library, with the
// same meaning: random bits from the kernel.
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Fills buffer from getrandom, or from /dev/urandom on a kernel without it
// (before 3.17); as glibc's arc4random does, gives up the process rather than
// return bits that are not random.
void random_bytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == ENOSYS) {
            break;
        } else {
            std::abort();
        }
    }
    if (size == 0) return;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            std::abort();
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" std::uint32_t arc4random() noexcept {
    std::uint32_t value;
    random_bytes(&value, sizeof value);
    return value;
}
#endif
