// Does for the Windows tests what a shell under wine cannot:
//   windows_helper hold FILE      opens FILE sharing nothing, prints "held", and
//                                 keeps it open until its standard input ends;
//   windows_helper lone EXE OUT   makes a file whose name holds a lone surrogate,
//                                 runs EXE on it with output OUT, and exits with
//                                 EXE's status (77 when no such file can be made);
//   windows_helper utf16          checks that such a name comes back whole from
//                                 the program's UTF-8 form, and how it is shown.
#include <windows.h>

#include <cstdio>
#include <string>

#include "utf16-win32.hpp"

namespace {

int hold(const wchar_t* path) {
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    std::puts("held");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(file);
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
    if (argc == 3 && std::wstring(argv[1]) == L"hold") return hold(argv[2]);
    if (argc == 2 && std::wstring(argv[1]) == L"utf16") return check_utf16();
    if (argc == 4 && std::wstring(argv[1]) == L"lone")
        return run_on_lone_surrogate(argv[2], argv[3]);
    std::fputs("usage: windows_helper hold FILE | lone EXE OUT\n", stderr);
    return 2;
}
