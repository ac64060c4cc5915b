// The rule by which a listing takes the output's place, over the platform's
// file operations. The listing is always written aside first, so that a run
// that fails or is stopped while it converts leaves the output as it was.
#include "placement.hpp"

#include <cerrno>

namespace z80db {
namespace {

using file_ops::aside_file;

// Closes the listing's file and removes whatever name it still has, unless it
// was handed on.
class aside_holder {
  public:
    aside_holder() = default;
    aside_holder(const aside_holder&) = delete;
    aside_holder& operator=(const aside_holder&) = delete;
    ~aside_holder() { file_ops::discard_aside(file); }
    aside_file file;
};

// Makes the listing's file: in the output's folder when its name may be
// replaced, so that a rename can put it in place; elsewhere when the listing
// only needs to be copied in, or the folder takes no new file.
int make_aside(const file_ops::output_place& place, bool renaming, bool exists,
               const file_ops::place_facts& facts, aside_file& aside) {
    // A name of its own only where it can be taken back off: not in a folder
    // that lets nothing be renamed or removed.
    const int error = file_ops::create_aside(place, renaming && facts.folder_takes_renames, aside);
    if (error == 0) return 0;
    // A new output needs its folder to take a file, except that a folder that
    // renames nothing gets the file made elsewhere and copied in.
    if (!exists && error != EOPNOTSUPP) return error;
    if (const int detached = file_ops::create_detached_aside(0, aside)) {
        throw output_error{true, detached, aside.temp_folder};
    }
    return 0;
}

}  // namespace

placement choose_placement(const output_facts& f) {
    if (!f.exists) return placement::link_new;
    // A rename keeps everything of the old file only if the new one has all of
    // its identity, and the name is the file's only one, no mount sits on it,
    // and the folder lets it be replaced. Anything else is kept by writing into
    // the file itself.
    if (f.aside_in_folder && f.identity_kept && f.links == 1 && !f.mount_point &&
        f.folder_takes_renames) {
        return placement::replace;
    }
    return placement::copy_in;
}

void write_placed(file_ops::output_place& place, int& existing_fd,
                  const std::function<void(int fd)>& write, const std::function<void()>& waiting) {
    output_facts f;
    f.exists = existing_fd >= 0;
    const file_ops::place_facts facts = file_ops::facts_of(place, existing_fd);
    f.mount_point = facts.mount_point;
    f.folder_takes_renames = facts.folder_takes_renames;
    if (f.exists) {
        file_ops::file_info info;
        if (const int error = file_ops::file_info_of(existing_fd, info))
            throw output_error{true, error};
        f.links = info.links;
    }
    // A new output in a folder that takes no new name fails before any work,
    // as the shell's ">" does.
    if (!f.exists && !facts.folder_takes_new_names) throw output_error{true, EPERM};
    // Whether a rename could put the listing in place at all, should its file
    // be made in the folder and take on all of the old one's identity.
    output_facts hoped = f;
    hoped.aside_in_folder = hoped.identity_kept = true;
    const bool renaming = choose_placement(hoped) != placement::copy_in;

    aside_holder aside;
    if (const int error = make_aside(place, renaming, f.exists, facts, aside.file)) {
        throw output_error{true, error};
    }
    f.aside_in_folder = aside.file.in_folder;

    write(aside.file.fd);
    // Durable, and closed with its failures known, before it takes any name.
    if (const int error = file_ops::flush(aside.file.fd)) throw output_error{false, error};
    if (const int error = file_ops::close_checked(aside.file.fd)) throw output_error{false, error};

    // Given the output's access only now that it is whole.
    f.identity_kept = f.exists && renaming && aside.file.in_folder &&
                      file_ops::keep_identity(aside.file, existing_fd);
    placement how = choose_placement(f);
    if (how == placement::link_new && aside.file.in_folder) {
        if (const int error = file_ops::open_up_new(aside.file, place)) {
            throw output_error{false, error};
        }
    }

    int error = 0;
    if (how == placement::link_new) {
        if (aside.file.in_folder) {
            error = file_ops::place_aside(aside.file, place, false, f.folder_takes_renames,
                                          existing_fd);
        } else {
            // No file could be made in the folder without a name, nor renamed
            // there: the output is made empty, and the listing copied in.
            error = file_ops::create_output(place, existing_fd);
            if (error == 0) how = placement::copy_in;
        }
    } else if (how == placement::replace) {
        error = file_ops::place_aside(aside.file, place, true, true, existing_fd);
        // The folder or the file would not have the name replaced after all (a
        // sticky folder, a mount): copied in.
        if (error != 0 && file_ops::rename_refused(error)) {
            error = 0;
            how = placement::copy_in;
        }
    }
    if (error == 0 && how == placement::copy_in) {
        error = file_ops::copy_into(aside.file, existing_fd, waiting);
    }
    if (error != 0) throw output_error{false, error};
    // What was written is stored and its closes checked; these only let go.
    if (existing_fd >= 0) file_ops::close_file(existing_fd);
    existing_fd = -1;
}

}  // namespace z80db
