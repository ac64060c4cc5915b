// Does for the Windows tests what a shell under wine cannot:
//   windows_helper hold FILE [HOW]  opens FILE and keeps it open until its
//                                 standard input ends, printing "held" once it
//                                 is open. HOW: none (the default) shares
//                                 nothing; rw shares reading and writing, as
//                                 fopen does; rwd shares deleting as well;
//                                 lock shares reading and writing and locks
//                                 every byte of it;
//   windows_helper attributes FILE [SET]  sets FILE's attributes to SET (letters
//                                 of R, H, S, A; "-" for none) when given, then
//                                 prints those it has;
//   windows_helper access FILE    prints who FILE's access control list lets in,
//                                 as SDDL (wine derives it from the Unix mode);
//   windows_helper lone EXE OUT   makes a file whose name holds a lone surrogate,
//                                 runs EXE on it with output OUT, and exits with
//                                 EXE's status (77 when no such file can be made);
//   windows_helper utf16          checks that such a name comes back whole from
//                                 the program's UTF-8 form, and how it is shown.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "utf16-win32.hpp"

namespace {

int hold(const wchar_t* path, const std::wstring& how) {
    DWORD share = 0;
    if (how == L"rw" || how == L"lock") share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (how == L"rwd") share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    OVERLAPPED whole{};
    if (how == L"lock" && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                      MAXDWORD, MAXDWORD, &whole)) {
        return 3;
    }
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
    return 0;
}

int attributes(const wchar_t* path, const wchar_t* set) {
    static constexpr struct {
        wchar_t letter;
        DWORD bit;
    } known[] = {{L'R', FILE_ATTRIBUTE_READONLY},
                 {L'H', FILE_ATTRIBUTE_HIDDEN},
                 {L'S', FILE_ATTRIBUTE_SYSTEM},
                 {L'A', FILE_ATTRIBUTE_ARCHIVE}};
    if (set != nullptr) {
        DWORD bits = 0;
        for (const auto& k : known) {
            if (std::wcschr(set, k.letter)) bits |= k.bit;
        }
        if (!SetFileAttributesW(path, bits != 0 ? bits : FILE_ATTRIBUTE_NORMAL)) return 2;
    }
    const DWORD bits = GetFileAttributesW(path);
    if (bits == INVALID_FILE_ATTRIBUTES) return 2;
    std::string letters;
    for (const auto& k : known) {
        if (bits & k.bit) letters += static_cast<char>(k.letter);
    }
    std::puts(letters.empty() ? "-" : letters.c_str());
    return 0;
}

int access_of(const wchar_t* path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return 2;
    }
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        LocalFree(sd);
        return 2;
    }
    std::printf("%ls\n", text);
    LocalFree(text);
    LocalFree(sd);
    return 0;
}

int run_on_lone_surrogate(const wchar_t* exe, const wchar_t* output) {
    const std::wstring name = L"lone-\xd800.bin";
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 77;
    DWORD written = 0;
    WriteFile(file, "*", 1, &written, nullptr);
    CloseHandle(file);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" \"" + name + L"\" \"" + output + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 3;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 4;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    DeleteFileW(name.c_str());
    return static_cast<int>(status);
}

int check_utf16() {
    int failed = 0;
    const auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("FAIL: %s\n", what);
            ++failed;
        }
    };
    const std::wstring lone_high = L"lone-\xd800.bin";
    const std::wstring lone_low = L"\xdc00x\xd83d";
    const std::wstring paired = L"caf\xe9-\xd83d\xde00.bin";  // U+1F600, a valid pair
    check(z80db::to_utf16(z80db::to_utf8(lone_high)) == lone_high,
          "a lone high surrogate round trip");
    check(z80db::to_utf16(z80db::to_utf8(lone_low)) == lone_low, "lone surrogates at both ends");
    check(z80db::to_utf16(z80db::to_utf8(paired)) == paired, "a surrogate pair round trip");
    check(z80db::to_utf8(paired) == "caf\xc3\xa9-\xf0\x9f\x98\x80.bin", "a pair in UTF-8");
    check(z80db::shown_utf8(z80db::to_utf8(lone_high)) == "lone-\xef\xbf\xbd.bin",
          "a lone surrogate shown as U+FFFD");
    check(z80db::shown_utf8(z80db::to_utf8(paired)) == z80db::to_utf8(paired),
          "valid text shown as it is");
    check(z80db::to_utf16("a\xff"
                          "b") ==
              L"a\xfffd"
              L"b",
          "a stray byte read as U+FFFD");
    return failed == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if ((argc == 3 || argc == 4) && what == L"hold")
        return hold(argv[2], argc == 4 ? argv[3] : L"none");
    if ((argc == 3 || argc == 4) && what == L"attributes")
        return attributes(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 2 && what == L"utf16") return check_utf16();
    if (argc == 3 && what == L"access") return access_of(argv[2]);
    if (argc == 4 && what == L"lone") return run_on_lone_surrogate(argv[2], argv[3]);
    std::fputs(
        "usage: windows_helper hold FILE [none|rw|rwd|lock] | attributes FILE [SET] | "
        "access FILE | lone EXE OUT | utf16\n",
        stderr);
    return 2;
}
