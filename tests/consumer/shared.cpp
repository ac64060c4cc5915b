// A shared library of the consumer's own with the static library linked in,
// which needs the static library to be position-independent.
#include <z80db/listing.hpp>

#include <sstream>
#include <string>

std::string listing_of(const std::string& bytes) {
    std::istringstream in(bytes);
    std::ostringstream out;
    return z80db::write_listing(in, out, "memory") ? out.str() : std::string();
}
