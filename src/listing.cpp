// The listing writer: formats bytes into data lines and streams a whole listing
// from a byte_source to a text_sink.
#include "z80db/listing.hpp"

#include <algorithm>

#include "kernels.hpp"
#include "text_writer.hpp"

namespace z80db {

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

char* listing_formatter::format(const unsigned char* data, std::size_t n, char* out) noexcept {
    static const detail::line_kernel format_lines = [] {
        const detail::kernel* chosen = detail::chosen_kernel();
        return (chosen != nullptr ? *chosen : detail::best_kernel()).run;
    }();
    // The rest of a line left open by the previous block, whole lines, then the
    // start of a line that the next block goes on with.
    const std::size_t rest = column_ == 0 ? 0 : std::min(n, bytes_per_line - column_);
    out = detail::format_items(data, rest, out, column_, crlf_);
    const std::size_t lines = (n - rest) / bytes_per_line;
    out = format_lines(data + rest, lines, out, crlf_);
    const std::size_t done = rest + lines * bytes_per_line;
    return detail::format_items(data + done, n - done, out, column_, crlf_);
}

char* listing_formatter::finish(char* out) const noexcept {
    return detail::put_line_break(crlf_, out);
}

void write_listing(byte_source& in, text_sink& out, std::string_view input_path, line_end end) {
    detail::write_listing(in, out, input_path, end, detail::listing_buffers{});
}

}  // namespace z80db
