// The listing writer: formats bytes into data lines and streams a whole listing
// from a byte_source to a text_sink.
#include "z80db/listing.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kernels.hpp"
#include "text_writer.hpp"

namespace z80db {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

char* put_line_break(bool crlf, char* out) {
    if (crlf) *out++ = '\r';
    *out++ = '\n';
    return out;
}

}  // namespace

std::string printable_path(std::string_view path) {
    std::string shown;
    shown.reserve(path.size());
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        shown += (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
    }
    return shown;
}

std::string header_line(std::string_view input_path) {
    return std::string(header_text) + printable_path(input_path);
}

char* listing_formatter::format_reference(const unsigned char* data, std::size_t n,
                                          char* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char v = data[i];
        if (column_ == 0) {
            out = put_line_break(crlf_, out);
            std::memcpy(out, line_start.data(), line_start.size());
            out += line_start.size();
        } else {
            *out++ = item_separator;
        }
        *out++ = hex_marker;
        if (v >= 16) *out++ = hex_digits[v >> 4];
        *out++ = hex_digits[v & 15];
        column_ = (column_ + 1) % bytes_per_line;
    }
    return out;
}

char* listing_formatter::format(const unsigned char* data, std::size_t n, char* out) noexcept {
    static const detail::line_kernel format_lines = detail::best_kernel();
    // The rest of a line left open by the previous block, whole lines, then the
    // start of a line that the next block goes on with.
    const std::size_t rest = column_ == 0 ? 0 : std::min(n, bytes_per_line - column_);
    out = format_reference(data, rest, out);
    const std::size_t lines = (n - rest) / bytes_per_line;
    out = format_lines(data + rest, lines, out, crlf_);
    const std::size_t done = rest + lines * bytes_per_line;
    return format_reference(data + done, n - done, out);
}

char* listing_formatter::finish(char* out) const noexcept {
    return put_line_break(crlf_, out);
}

namespace detail {

void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end,
                   const listing_buffers& buffers) {
    // Each block read is formatted straight into the ring and handed over whole:
    // the ring holds several blocks' text, so that a writing thread takes long
    // runs of it and the two threads seldom wait for each other.
    text_writer writer(out, buffers.ring, buffers.start);
    const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(buffers.block);
    writer.put(header_line(input_path));
    listing_formatter formatter(end);
    while (const std::size_t got = in.read(bytes.get(), buffers.block)) {
        char* const text = writer.room(step_room(got));
        writer.commit(static_cast<std::size_t>(formatter.format(bytes.get(), got, text) - text));
    }
    char* const text = writer.room(step_room(0));
    writer.commit(static_cast<std::size_t>(formatter.finish(text) - text));
    writer.finish();
}

}  // namespace detail

void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end) {
    detail::write_listing(in, out, input_path, end, detail::listing_buffers{});
}

}  // namespace z80db
