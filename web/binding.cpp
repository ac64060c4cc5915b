// The formatting core as the page calls it: plain C functions over the module's
// memory, which the page's script fills with the file's bytes and reads the text
// back from, a block at a time.
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "z80db/listing.hpp"

using z80db::listing_formatter;

extern "C" {

// A formatter for one listing; crlf != 0 ends lines with a carriage return and a
// line feed. Null when no memory is left.
listing_formatter* z80db_formatter_new(int crlf) {
    return new (std::nothrow)
        listing_formatter(crlf != 0 ? z80db::line_end::crlf : z80db::line_end::lf);
}

void z80db_formatter_delete(listing_formatter* formatter) {
    delete formatter;
}

// Room that z80db_format and z80db_finish need for n bytes of input.
std::size_t z80db_max_text_size(std::size_t n) {
    return listing_formatter::max_text_size(n);
}

// Writes the data lines of the next n bytes at out; returns the length written.
std::size_t z80db_format(listing_formatter* formatter, const unsigned char* data, std::size_t n,
                         char* out) {
    return static_cast<std::size_t>(formatter->format(data, n, out) - out);
}

// Writes the final line break at out; returns the length written.
std::size_t z80db_finish(const listing_formatter* formatter, char* out) {
    return static_cast<std::size_t>(formatter->finish(out) - out);
}

// Writes the header line for the input name (n bytes of UTF-8 at name) at out,
// which has room for the header text and n bytes; returns the length written.
std::size_t z80db_header(const char* name, std::size_t n, char* out) {
    const std::string header = z80db::header_line({name, n});
    std::memcpy(out, header.data(), header.size());
    return header.size();
}

}  // extern "C"
