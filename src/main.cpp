// z80db: turns a binary file into Z80 assembler source.
//
// usage: z80db <filename.bin> <filename.z80>
//
// Writes a comment line naming the input, then "db" lines of eight bytes each in
// hexadecimal ("#0,#a,#ff,..."). Any other number of arguments prints the usage
// line on standard output and exits with status 255. Failures are reported
// on standard error with exit status 1.
#include <string>

#include "convert.hpp"
#include "file_ops.hpp"
#include "kernels.hpp"

#ifdef _WIN32
#include <vector>

#include "utf16-win32.hpp"
#endif

namespace {

int run(int argc, char** argv) {
    if (argc != 3) {
        // Argument 0 as received, a full path included; the name itself when the
        // process was started without one (Linux then passes an empty string).
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        const char* name = named ? argv[0] : "z80db";
        z80db::file_ops::put_text(
            stdout, z80db::file_ops::shown_name(name) + " <filename.bin> <filename.z80>\n");
        return 255;
    }
    // A kernel named for testing that this processor cannot run fails before any
    // file is opened.
    if (const std::string problem = z80db::detail::kernel_choice_problem(); !problem.empty()) {
        z80db::file_ops::put_text(stderr, "z80db: " + problem + "\n");
        return 1;
    }
    return z80db::convert_file(argv[1], argv[2]);
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over in UTF-16. They go on in UTF-8, so that any
// file name can be opened (the narrow arguments lose what the code page lacks)
// and is shown in the listing as typed; a lone surrogate is carried along for
// opening (see utf16-win32.hpp).
int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(z80db::to_utf8(wide_argv[i]));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
