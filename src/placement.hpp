// How a finished listing takes the output's place: replaced by rename when
// nothing of the old file would be lost, copied into it otherwise.
#ifndef Z80DB_PLACEMENT_HPP
#define Z80DB_PLACEMENT_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "file_ops.hpp"

namespace z80db {

// A failure on the output: whether it came while the output was being opened,
// before anything was written, and the error code.
struct output_error {
    bool opening;
    int error;
    std::string temp_folder = {};  // the temporary folder that took no file, when that failed
};

enum class placement {
    link_new,  // a new output: the listing's file gets the name
    replace,   // the listing's file takes the old one's name by rename
    copy_in,   // the listing is copied into the old file
};

// What decides between them.
struct output_facts {
    bool exists = false;
    std::uint64_t links = 1;
    bool mount_point = false;
    bool folder_takes_renames = true;
    bool aside_in_folder = false;  // the listing's file is on the output's file system
    bool identity_kept = false;    // it has the old file's owner, group, bits, ACL, attributes
};

placement choose_placement(const output_facts& facts);

// Writes the listing into a file of its own through write, makes it durable,
// then puts it in the output's place. existing_fd is the output, open for
// writing, or -1 when there is none yet; it is closed here. Throws
// output_error; what write throws passes through once the listing's file is
// gone. Until the last step the output holds what it held; a copy into it that
// fails leaves it empty and dated back, never cut off. waiting is called once
// when another program holds the output locked for more than a moment.
void write_placed(file_ops::output_place& place, int& existing_fd,
                  const std::function<void(int fd)>& write, const std::function<void()>& waiting);

}  // namespace z80db

#endif
