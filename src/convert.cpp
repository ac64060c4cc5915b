// The conversion as the command-line program runs it: the order of the checks,
// how the output is written so that a failed run loses nothing, and the
// reporting of failures. The file operations themselves are the platform's
// (file_ops.hpp).
#include "convert.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_ops.hpp"
#include "z80db/listing.hpp"

namespace z80db {
namespace {

using file_ops::file_info;
using file_ops::file_kind;

// What failed, on which path (as the user typed it), and the error code; reason
// is used when there is no error code.
struct failure {
    const char* what;
    const char* path;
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

// The output. Every listing is written from the caller's thread alone: with the
// reads and the formatting this fast, a second thread to write saves little wall
// time on an idle machine and costs processor time that, on a busy one (a build
// running many jobs), the other jobs need. A stop request that empties an output
// written in place also relies on it: it is handled between the thread's writes,
// so that nothing can be written once the file is emptied.
class output_file final : public text_sink {
  public:
    output_file(int fd, const char* path) : fd_(fd), path_(path) {}
    void write(const char* text, std::size_t n) override {
        if (const int error = file_ops::write_all(fd_, text, n)) {
            throw failure{"cannot write output", path_, error};
        }
    }

  private:
    int fd_;
    const char* path_;
};

// The path with repeated slashes and "." taken out and ".." applied to the part
// before it, so that every spelling of a name reads the same.
std::string tidy(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string tidied;
    for (const auto part : parts) (tidied += '/') += part;
    return tidied;
}

// The descriptor that a tidied absolute path names: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N (also thread-self, or the process's
// own number, which is also its one thread's).
std::optional<int> descriptor_in(std::string_view path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    const std::string pid = std::to_string(file_ops::process_id());
    const std::string own = "/proc/" + pid + "/fd/";
    const std::string own_thread = "/proc/" + pid + "/task/" + pid + "/fd/";
    for (const std::string_view folder :
         {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
          std::string_view("/proc/thread-self/fd/"), std::string_view(own),
          std::string_view(own_thread)}) {
        if (!path.starts_with(folder)) continue;
        const std::string_view number = path.substr(folder.size());
        int n = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (!number.empty() && error == std::errc() && end == number.data() + number.size()) {
            return n;
        }
    }
    return std::nullopt;
}

// The descriptor of this process that path names, if it names one: through any
// spelling of the names above, and through symbolic links to them. Such a path
// is written through the descriptor the process was given, never opened anew:
// a new opening would start at the beginning of what the descriptor writes to,
// and could empty or remove it.
std::optional<int> named_descriptor(const char* output_path) {
    std::string path = output_path;
    for (int i = 0; i < 40; ++i) {
        if (path.starts_with('/')) {
            if (const auto n = descriptor_in(tidy(path))) return n;
        }
        // A name relative to the working folder, or in a folder reached through
        // symbolic links (a link to /dev/fd), names the same descriptor.
        if (std::string folder; file_ops::resolved_folder(path, folder)) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (const auto n = descriptor_in(tidy(folder + "/" + name))) return n;
        }
        std::string target;
        if (!file_ops::read_link(path, target)) break;
        if (!target.starts_with('/')) {
            const auto slash = path.rfind('/');
            target =
                (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = std::move(target);
    }
    return std::nullopt;
}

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

void write_to(int in_fd, const char* input_path, int out_fd, const char* output_path) {
    input_file source(in_fd, input_path);
    output_file sink(out_fd, output_path);
    write_listing(source, sink, file_ops::shown_name(input_path));
}

void close_output(descriptor& out, const char* output_path) {
    if (const int error = out.close()) throw failure{"cannot write output", output_path, error};
}

// Empties the file at path through a descriptor of its own, if path still names
// the file that info describes.
void empty_if_same(const std::string& path, const file_info& info) {
    int fd = -1;
    if (file_ops::open_existing_output(path.c_str(), fd) != 0) return;
    const descriptor reopened(fd);
    file_info now;
    if (file_ops::file_info_of(fd, now) == 0 && now.device == info.device &&
        now.inode == info.inode) {
        file_ops::truncate_to_zero(fd);
    }
}

// Writes into the output file itself, where no other file can take its place:
// it has other names that must show the listing too, or its folder takes no new
// files. On failure the file is emptied, and removed if path still names it, so
// that no cut-off listing is left looking whole.
void write_in_place(int in_fd, const char* input_path, descriptor& out, const file_info& out_info,
                    const std::string& path, const char* output_path) {
    if (const int error = file_ops::truncate_to_zero(out.get())) {
        throw failure{"cannot write output", output_path, error};
    }
    file_ops::guard_in_place(out.get(), path, out_info);
    try {
        write_to(in_fd, input_path, out.get(), output_path);
    } catch (...) {
        file_ops::truncate_to_zero(out.get());
        file_ops::release_guard();
        out.close();  // Windows deletes only closed files
        file_ops::remove_if_same(path, out_info);
        throw;
    }
    file_ops::release_guard();
    if (const int error = out.close()) {
        // The close may have lost text written before it, and the file's other
        // names would show what is left: it is emptied as after any other failure.
        empty_if_same(path, out_info);
        file_ops::remove_if_same(path, out_info);
        throw failure{"cannot write output", output_path, error};
    }
}

// Writes a new file beside the output and puts it in the output's place once
// the listing is whole: until then, the output holds what it held before.
void write_replacing(int in_fd, const char* input_path, int temporary_fd,
                     const std::string& temporary_path, const std::string& target,
                     const char* output_path) {
    try {
        write_to(in_fd, input_path, temporary_fd, output_path);
    } catch (...) {
        file_ops::discard_temporary(temporary_fd, temporary_path);
        throw;
    }
    if (const int error = file_ops::commit_temporary(temporary_fd, temporary_path, target)) {
        throw failure{"cannot write output", output_path, error};
    }
}

bool cannot_create_in_folder(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Opens the input and the output and writes the listing; throws failure.
// Nothing is created, emptied or replaced before the input is open and known
// not to be the output.
void convert(const char* input_path, const char* output_path) {
    file_ops::prepare_process();

    // A named descriptor is taken before the input is opened, so that an input
    // opened on a free descriptor number cannot pass for it.
    const auto named = named_descriptor(output_path);
    int named_fd = -1;
    const int named_error = named ? file_ops::duplicate_descriptor(*named, named_fd) : 0;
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
    if (named) {
        if (named_error != 0) throw failure{"cannot open output", output_path, named_error};
        output_info(through.get(), in_info, output_path);  // the checks alone
        write_to(in.get(), input_path, through.get(), output_path);
        close_output(through, output_path);
        return;
    }

    int existing_fd = -1;
    const int open_error = file_ops::open_existing_output(output_path, existing_fd);
    // A missing output is created, but an empty name is no file to create.
    if (open_error != 0 && (open_error != ENOENT || *output_path == '\0')) {
        throw failure{"cannot open output", output_path, open_error};
    }
    descriptor existing(existing_fd);
    file_info out_info;
    if (existing.valid()) {
        out_info = output_info(existing.get(), in_info, output_path);
        // A device, a pipe: written as it is.
        if (out_info.kind != file_kind::regular) {
            write_to(in.get(), input_path, existing.get(), output_path);
            close_output(existing, output_path);
            return;
        }
    }

    std::string target;
    if (const int error = file_ops::final_path(output_path, target)) {
        throw failure{"cannot open output", output_path, error};
    }
    if (existing.valid() && out_info.links > 1) {
        write_in_place(in.get(), input_path, existing, out_info, target, output_path);
        return;
    }
    int temporary_fd = -1;
    std::string temporary_path;
    const int permissions = existing.valid() ? static_cast<int>(out_info.permissions) : -1;
    if (const int error =
            file_ops::create_temporary(target, permissions, temporary_fd, temporary_path)) {
        if (existing.valid() && cannot_create_in_folder(error)) {
            write_in_place(in.get(), input_path, existing, out_info, target, output_path);
            return;
        }
        throw failure{"cannot open output", output_path, error};
    }
    existing.close();  // it is replaced, not written; Windows replaces only closed files
    write_replacing(in.get(), input_path, temporary_fd, temporary_path, target, output_path);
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
