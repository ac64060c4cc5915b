// Whether the program under test was built without Linux's own calls
// (Z80DB_PORTABLE_POSIX), as it is for systems that lack them. Its promises
// then differ from the Linux build's in these ways, which the tests expect:
// - it cannot read extended attributes or ACLs, so an existing output may
//   carry what a new file would lack: every existing output is copied into,
//   in place (the whole listing, or emptied and dated back when the copy fails
//   once begun), never replaced by a rename;
// - a listing it copies in is made without a name in the temporary folder, not
//   in the output's folder, since it cannot make a file there without a name;
// - it cannot read a folder's default ACL, so a new output gets 0666 less the
//   umask, as the shell gives a new file in a folder without one;
// - it knows no /proc: /dev/fd is the one folder of its own descriptors.
#ifndef Z80DB_TESTS_PORTABLE_BUILD_HPP
#define Z80DB_TESTS_PORTABLE_BUILD_HPP

namespace z80db_test {

#ifdef Z80DB_PORTABLE_BUILD
inline constexpr bool portable_build = true;
#else
inline constexpr bool portable_build = false;
#endif

}  // namespace z80db_test

#endif
