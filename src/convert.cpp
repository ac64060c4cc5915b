// The conversion as the command-line program runs it: the order of the checks
// and the reporting of failures. How a listing takes the output's place is
// placement.cpp's; the file operations themselves are the platform's
// (file_ops.hpp).
#include "convert.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "file_ops.hpp"
#include "placement.hpp"
#include "z80db/listing.hpp"

namespace z80db {
namespace {

using file_ops::file_info;
using file_ops::file_kind;

// What failed, on which path (as the user typed it), and the error code; reason
// is used when there is no error code.
struct failure {
    const char* what;
    std::string path;
    int error;
    const char* reason = nullptr;
};

void report(const failure& f) {
    const std::string line =
        std::string("z80db: ") + f.what + " '" + printable_path(file_ops::shown_name(f.path)) +
        "': " + (f.error != 0 ? file_ops::error_text(f.error) : f.reason) + "\n";
    file_ops::put_text(stderr, line);
}

// Owns an open descriptor and closes it, unless it was closed on purpose first.
class descriptor {
  public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) file_ops::close_file(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return file_ops::close_file(fd);
    }
    // Hands the descriptor on, to be closed by whoever takes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

class input_file final : public byte_source {
  public:
    input_file(int fd, const char* path) : fd_(fd), path_(path) {}
    std::size_t read(unsigned char* buf, std::size_t n) override {
        int error = 0;
        const long got = file_ops::read_some(fd_, buf, n, error);
        if (got < 0) throw failure{"cannot read input", path_, error};
        return static_cast<std::size_t>(got);
    }

  private:
    int fd_;
    const char* path_;
};

// The output: the listing's own file, or a descriptor or device written
// through. Every listing is written from the caller's thread alone: with the
// reads and the formatting this fast, a second thread to write saves little wall
// time on an idle machine and costs processor time that, on a busy one (a build
// running many jobs), the other jobs need.
class output_file final : public text_sink {
  public:
    // temp_folder: the temporary folder the listing is made in, which a failed
    // write then names, or nullptr. A listing past the file-size limit is the
    // output's failure wherever it is made, since the output could not hold it
    // either.
    output_file(int fd, const char* path, const char* temp_folder)
        : fd_(fd), path_(path), temp_folder_(temp_folder) {}
    void write(const char* text, std::size_t n) override {
        if (const int error = file_ops::write_all(fd_, text, n)) {
            if (temp_folder_ != nullptr && error != EFBIG) {
                throw failure{"cannot make a temporary file in", temp_folder_, error};
            }
            throw failure{"cannot write output", path_, error};
        }
    }

  private:
    int fd_;
    const char* path_;
    const char* temp_folder_;
};

// The output is the input itself: the same file, or the same block device by
// another name.
bool same_file(const file_info& in, const file_info& out) {
    if (in.kind == file_kind::regular && out.kind == file_kind::regular) {
        return in.device == out.device && in.inode == out.inode;
    }
    return in.kind == file_kind::block_device && out.kind == file_kind::block_device &&
           in.rdev == out.rdev;
}

// What the open output is; refuses an output that is the input itself.
file_info output_info(int out_fd, const file_info& in_info, const char* output_path) {
    file_info out_info;
    if (const int error = file_ops::file_info_of(out_fd, out_info)) {
        throw failure{"cannot open output", output_path, error};
    }
    if (same_file(in_info, out_info)) {
        throw failure{"cannot write output", output_path, 0, "it is the input file"};
    }
    return out_info;
}

void write_to(int in_fd, const char* input_path, int out_fd, const char* output_path,
              const char* temp_folder = nullptr) {
    input_file source(in_fd, input_path);
    output_file sink(out_fd, output_path, temp_folder);
    write_listing(source, sink, file_ops::shown_name(input_path));
}

void close_output(descriptor& out, const char* output_path) {
    if (const int error = out.close()) throw failure{"cannot write output", output_path, error};
}

// The most the listing of a regular input can take: its header, and for each
// eight bytes a line of eight three-character items (0: not known).
std::uint64_t listing_room(const file_info& in, const char* input_path) {
    if (in.kind != file_kind::regular) return 0;
    const std::uint64_t lines = in.size / 8 + 1;
    return 64 + std::string_view(input_path).size() + lines * (5 + 8 * 4);
}

// Holds the output's folder open for the run.
class place_holder {
  public:
    place_holder() = default;
    place_holder(const place_holder&) = delete;
    place_holder& operator=(const place_holder&) = delete;
    ~place_holder() { file_ops::close_place(place); }
    file_ops::output_place place;
};

// Opens the input and the output and writes the listing; throws failure.
// Nothing is created, emptied or replaced before the input is open and known
// not to be the output.
void convert(const char* input_path, const char* output_path) {
    file_ops::prepare_process();

    // A named descriptor is taken before the input is opened, so that an input
    // opened on a free descriptor number cannot pass for it.
    const int named = file_ops::named_descriptor(output_path);
    int named_fd = -1;
    const int named_error = named >= 0 ? file_ops::duplicate_descriptor(named, named_fd) : 0;
    descriptor through(named_fd);

    int in_fd = -1;
    if (const int error = file_ops::open_input(input_path, in_fd)) {
        throw failure{"cannot open input", input_path, error};
    }
    const descriptor in(in_fd);
    file_info in_info;
    if (const int error = file_ops::file_info_of(in.get(), in_info)) {
        throw failure{"cannot read input", input_path, error};
    }
    if (in_info.kind == file_kind::directory) {
        throw failure{"cannot read input", input_path, EISDIR};
    }

    // A descriptor: written through, and left as it is whatever happens.
    if (named >= 0) {
        if (named_error != 0) throw failure{"cannot open output", output_path, named_error};
        output_info(through.get(), in_info, output_path);  // the checks alone
        write_to(in.get(), input_path, through.get(), output_path);
        close_output(through, output_path);
        return;
    }

    place_holder where;
    int existing_fd = -1;
    if (const int error = file_ops::open_output(output_path, where.place, existing_fd)) {
        throw failure{"cannot open output", output_path, error};
    }
    descriptor existing(existing_fd);
    if (existing.valid()) {
        // A device, a pipe: written as it is.
        if (output_info(existing.get(), in_info, output_path).kind != file_kind::regular) {
            write_to(in.get(), input_path, existing.get(), output_path);
            close_output(existing, output_path);
            return;
        }
    }

    // A file: the listing is made aside and then put in its place.
    int out_fd = existing.release();
    const auto waiting = [&] {
        file_ops::put_text(stderr, "z80db: waiting for '" +
                                       printable_path(file_ops::shown_name(output_path)) +
                                       "': another program has it locked\n");
    };
    try {
        write_placed(
            where.place, out_fd, listing_room(in_info, input_path),
            [&](int fd, const char* temp_folder) {
                write_to(in.get(), input_path, fd, output_path, temp_folder);
            },
            waiting);
    } catch (const output_error& e) {
        if (out_fd >= 0) file_ops::close_file(out_fd);
        if (!e.temp_folder.empty()) {
            throw failure{"cannot make a temporary file in", e.temp_folder.c_str(), e.error};
        }
        throw failure{e.opening ? "cannot open output" : "cannot write output", output_path,
                      e.error};
    } catch (...) {
        if (out_fd >= 0) file_ops::close_file(out_fd);
        throw;
    }
}

}  // namespace

int convert_file(const char* input_path, const char* output_path) {
    try {
        convert(input_path, output_path);
        return 0;
    } catch (const failure& f) {
        report(f);
        return 1;
    }
}

}  // namespace z80db
