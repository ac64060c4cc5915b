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

// Makes the listing's file. For a rename it must be in the output's folder; a
// listing that is only copied in is made where it costs the output's file
// system nothing, in the temporary folder, when that is on another one;
// otherwise in the output's folder, and only if that takes no new file, in the
// temporary folder after all.
int make_aside(const file_ops::output_place& place, bool renaming, bool exists, std::uint64_t room,
               std::uint64_t output_device, const file_ops::place_facts& facts, aside_file& aside) {
    if (exists && !renaming) {
        file_ops::file_info info;
        if (file_ops::create_detached_aside(room, aside) == 0 &&
            file_ops::file_info_of(aside.fd, info) == 0 && info.device != output_device) {
            return 0;
        }
        file_ops::discard_aside(aside);
    }
    // A name of its own only where it can be taken back off: not in a folder
    // that lets nothing be renamed or removed.
    const int error = file_ops::create_aside(place, renaming && facts.folder_takes_renames, aside);
    if (error == 0) return 0;
    // A new output needs its folder to take a file, except that a folder that
    // renames nothing gets the file made elsewhere and copied in.
    if (!exists && error != EOPNOTSUPP) return error;
    return file_ops::create_detached_aside(room, aside);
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

void write_placed(file_ops::output_place& place, int& existing_fd, std::uint64_t room,
                  const std::function<void(int fd, const char* temp_folder)>& write,
                  const std::function<void()>& waiting) {
    output_facts f;
    f.exists = existing_fd >= 0;
    const file_ops::place_facts facts = file_ops::facts_of(place, existing_fd);
    f.mount_point = facts.mount_point;
    // A file with no folder to rename in is written in place.
    f.folder_takes_renames = facts.folder_takes_renames && !place.in_place_only;
    file_ops::file_info info;
    if (f.exists) {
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
    bool renaming = choose_placement(hoped) != placement::copy_in;

    aside_holder aside;
    const auto make = [&] {
        if (const int error =
                make_aside(place, renaming, f.exists, room, info.device, facts, aside.file)) {
            throw output_error{true, error, aside.file.temp_folder};
        }
    };
    make();
    // An output that may hold what this runner cannot give a new file is
    // copied into: known now, its listing is made where that costs least.
    if (renaming && f.exists && aside.file.in_folder &&
        file_ops::hides_identity(aside.file, existing_fd)) {
        file_ops::discard_aside(aside.file);
        renaming = false;
        make();
    }
    f.aside_in_folder = aside.file.in_folder;
    const std::string temp_folder = aside.file.temp_folder;

    write(aside.file.fd, aside.file.in_folder ? nullptr : temp_folder.c_str());
    // Durable, and closed with its failures known, before it takes any name.
    const auto failed = [&](int error) {
        return output_error{false, error, aside.file.in_folder ? "" : temp_folder};
    };
    if (const int error = file_ops::flush(aside.file.fd)) throw failed(error);
    if (const int error = file_ops::close_checked(aside.file.fd)) throw failed(error);

    // Only now, whole, does the listing's file get the access of the file it
    // becomes: until here it was its owner's alone.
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
