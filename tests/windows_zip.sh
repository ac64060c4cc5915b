#!/usr/bin/env bash
# The zip for Windows as a Windows user gets it: made with CPack, unpacked,
# every text file with CR LF line ends and readable in Notepad (ASCII, or
# UTF-8 with a byte order mark), a manual written for cmd, and the program and
# the manual's cmd examples run from the unpacked folder under wine.
#
# usage: tests/windows_zip.sh BUILD_DIR CPACK
set -u
build=$(realpath "$1")
cpack=$2
command -v unzip >/dev/null || { echo "skipped: unzip is not installed"; exit 77; }
export WINEDEBUG=-all LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
expect() {  # expect WHAT ACTUAL WANTED
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL: %s\n  got:  %q\n  want: %q\n' "$1" "$2" "$3"
    fi
}

"$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.txt" 2>&1 ||
    { cat "$work/cpack.txt"; exit 1; }
unzip -q "$work"/package/z80db-*-win64.zip -d "$work/unpacked"
folder=$(echo "$work"/unpacked/z80db-*-win64)
# shellcheck disable=SC2012 # the names are the zip's own
expect "the zip's files" "$(cd "$folder" && ls | tr '\n' ' ')" "LICENSE.txt README.txt z80db.exe z80db.txt "

for file in README.txt LICENSE.txt z80db.txt; do
    text=$folder/$file
    expect "$file: no line feed without a carriage return" "$(tr -d '\r' <"$text" | wc -l)" "$(wc -l <"$text")"
    expect "$file: no carriage return without a line feed" \
        "$(grep -c $'\r' "$text")" "$(grep -c $'\r$' "$text")"
    expect "$file: ends with a line end" "$(tail -c 2 "$text" | od -An -c | tr -d ' ')" '\r\n'
    expect "$file: UTF-8" "$(iconv -f UTF-8 -t UTF-8 "$text" >/dev/null 2>&1 && echo yes)" yes
    if LC_ALL=C grep -q '[^[:print:][:space:]]' "$text"; then
        expect "$file: UTF-8 with a byte order mark" "$(head -c 3 "$text" | od -An -tx1 | tr -d ' ')" efbbbf
    fi
done
# The zip's README is its own short text for Windows, not the Markdown of the
# sources with their shell commands: it sends the reader to the manual.
readme=$folder/README.txt
expect "README.txt: its own" "$(sed -n 1p "$readme" | sed 's/^\xef\xbb\xbf//' | tr -d '\r')" "z80db for Windows"
expect "README.txt: points to the manual" "$(grep -c 'Read z80db.txt' "$readme")" 1
for not_for_windows in '```' '](' '## ' sudo apt-get '$ z80db' samples/; do
    expect "README.txt: nothing of the sources' README ($not_for_windows)" \
        "$(grep -cF -- "$not_for_windows" "$readme")" 0
done

manual=$folder/z80db.txt
expect "manual: ASCII" "$(LC_ALL=C grep -c '[^[:print:][:space:]]' "$manual")" 0
for wanted in '%ERRORLEVEL%' 'if errorlevel 1' 'CON' 'NUL' 'hidden, system' 'security descriptor' \
    'alternate data' 'short 8.3 name' '/dev/stdin' 'mklink' 'Ctrl+C'; do
    expect "manual: says $wanted" "$(grep -cF -- "$wanted" "$manual" | sed 's/^[1-9][0-9]*$/yes/')" yes
done
for linux_only in umask /proc SIGTERM '3>>' fs.protected chattr fdatasync; do
    expect "manual: nothing of Linux ($linux_only)" "$(grep -cF -- "$linux_only" "$manual")" 0
done

# The manual's examples, in cmd, from the unpacked folder.
cd "$folder" || exit 1
printf '\x01\x80\x0f\xf0\x1f\xf8\x3f\xfc\x7f\xfe' >sprite.bin
wine cmd /c "z80db sprite.bin sprite.z80 & type sprite.z80" >out.txt 2>&1
expect "manual example: the listing shown" "$(tr -d '\r' <out.txt | expand)" \
    "$(sed -n '/C:.game> type sprite.z80/,/#7f,#fe/p' "$manual" | tr -d '\r' | sed '1d; s/^        //')"
wine cmd /c "z80db missing.bin level.z80 || echo z80db failed" >out.txt 2>&1
expect "manual example: a failure caught" "$(tr -d '\r' <out.txt)" \
    "$(grep -A2 'C:.game> z80db missing.bin' "$manual" | sed '1d; s/^        //' | tr -d '\r')"
sed -n '/^        @echo off/,/^        )/p' "$manual" | sed 's/^        //' >all.bat
cp sprite.bin level.bin
wine cmd /c all.bat >out.txt 2>&1
expect "manual example: the batch file" "$?: $(echo ./*.z80)" "0: ./level.z80 ./sprite.z80"
# A folder with one file whose listing fails. (The batch file is called, as
# from another one: wine's "cmd /c all.bat" loses its status, and wine's
# "exit /b" in a loop only ends the batch file once the loop is over.)
mkdir failing
cp sprite.bin all.bat failing/
mkdir failing/sprite.z80
cd failing || exit 1
WINEPATH=$(winepath -w "$folder") wine cmd /c "call all.bat & if errorlevel 1 echo stopped" >out.txt 2>&1
expect "manual example: the batch file stops at a failure" "$(tr -d '\r' <out.txt | sort)" \
    "$(printf '%s\n' "stopped" "z80db: cannot open output 'sprite.z80': Is a directory" | sort)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
