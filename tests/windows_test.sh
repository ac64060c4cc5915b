#!/usr/bin/env bash
# The Windows program run under wine: a listing with CRLF line ends, the usage
# line and its status, the report of a missing input, /dev/stdout, what a
# failed run leaves, the reports of failures as on Linux, the console devices,
# and the characters of messages on a console. What wine cannot show is said at
# the end.
#
# usage: tests/windows_test.sh path/to/z80db.exe path/to/windows_helper.exe
set -u
exe=$(realpath "$1")
helper=$(realpath "$2")
export WINEDEBUG=-all
# wine passes arguments and file names between Linux and Windows in the locale's
# encoding: UTF-8, whatever the machine's locale.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The first run under wine sets up its prefix and says so on standard error.
wine "$exe" >/dev/null 2>&1
# A run for one kernel (Z80DB_KERNEL names it) is skipped where this processor lacks it.
if [ -n "${Z80DB_KERNEL:-}" ]; then
    wine "$exe" missing.bin out.z80 >/dev/null 2>err.txt
    if grep -q "names no kernel" err.txt; then
        echo "skipped: $(tr -d '\r' <err.txt)"
        exit 77
    fi
fi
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

printf '\x00\x0a\x10\x7f\x80\xff\x01\x02\x03' >ten.bin
wine "$exe" ten.bin ten.z80 >out.txt 2>err.txt
expect "conversion status" "$?" 0
expect "conversion output" "$(od -An -c ten.z80 | tr -s ' ')" \
    "$(printf '; Original Datas : ten.bin\r\n\tdb\t#0,#a,#10,#7f,#80,#ff,#1,#2\r\n\tdb\t#3\r\n' | od -An -c | tr -s ' ')"
expect "conversion prints nothing" "$(cat out.txt err.txt)" ""

head -c 100000 /dev/urandom >long.bin
wine "$exe" long.bin long.z80 >/dev/null 2>&1
expect "long input status" "$?" 0
expect "long input lines" "$(grep -c $'\r$' long.z80)" $((1 + 100000 / 8))

# A name outside any one code page, typed and shown in UTF-8.
name=$'caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.bin'
printf '\x2a' >"$name"
wine "$exe" "$name" "$name.z80" >/dev/null 2>err.txt
expect "non-ASCII name status" "$?" 0
expect "non-ASCII name in the header" "$(cat "$name.z80")" "$(printf '; Original Datas : %s\r\n\tdb\t#2a\r' "$name")"

wine "$exe" only-one >out.txt 2>err.txt
expect "usage status" "$?" 255
expect "usage line" "$(grep -c ' <filename.bin> <filename.z80>'$'\r''$' out.txt)" 1
expect "usage leaves standard error empty" "$(cat err.txt)" ""

wine "$exe" missing.bin out.z80 >out.txt 2>err.txt
expect "missing input status" "$?" 1
expect "missing input message" "$(tr -d '\r' <err.txt)" \
    "z80db: cannot open input 'missing.bin': No such file or directory"
expect "missing input leaves no output" "$(ls out.z80 2>/dev/null)" ""

# Written through a copy of standard output: exactly one CR LF a line, not the
# CR CR LF of a copy left in text mode.
printf '\x00\x0a\x10\x7f\x80\xff\x01\x02\x03' >ten.bin
wine "$exe" ten.bin /dev/stdout >stdout.z80 2>err.txt
expect "/dev/stdout status" "$?" 0
expect "/dev/stdout lines" "$(od -An -c stdout.z80 | tr -s ' ')" "$(od -An -c ten.z80 | tr -s ' ')"

# A run that fails part-way (past a file-size limit) leaves the old output as it
# was, and nothing beside it; a new output stays absent.
head -c 300000 /dev/urandom >big.bin
mkdir limited
echo "old listing" >limited/old.z80
(
    trap '' XFSZ
    ulimit -f 100
    wine "$exe" big.bin limited/old.z80 >/dev/null 2>err.txt
    echo $? >status.txt
    wine "$exe" big.bin limited/new.z80 >/dev/null 2>>err.txt
    echo $? >>status.txt
)
expect "failed runs' statuses" "$(tr '\n' ' ' <status.txt)" "1 1 "
expect "failed run keeps the old output" "$(cat limited/old.z80)" "old listing"
expect "failed runs leave nothing else" "$(ls -A limited)" "old.z80"

# cmd sees the usage status as 255, so that "if errorlevel 1" catches it.
windows_exe=$(winepath -w "$exe")
expect "usage status in cmd" "$(wine cmd /c "$windows_exe only-one >NUL & echo %ERRORLEVEL%" | tr -d '\r')" 255
expect "usage caught by if errorlevel 1" \
    "$(wine cmd /c "$windows_exe only-one >NUL & if errorlevel 1 echo caught" | tr -d '\r')" caught

mkdir folder
wine "$exe" folder out.z80 >/dev/null 2>err.txt
expect "folder input status" "$?" 1
expect "folder input message" "$(tr -d '\r' <err.txt)" "z80db: cannot read input 'folder': Is a directory"
wine "$exe" ten.bin folder >/dev/null 2>err.txt
expect "folder output status" "$?" 1
expect "folder output message" "$(tr -d '\r' <err.txt)" "z80db: cannot open output 'folder': Is a directory"

wine "$exe" ten.bin NUL >out.txt 2>err.txt
expect "NUL output status" "$?" 0
expect "NUL output prints nothing" "$(cat out.txt err.txt)" ""

# A file that another program holds open, sharing nothing: the system's reason.
rm -f held.bin.z80
mkfifo hold-until
wine "$helper" hold held.bin <hold-until >held.txt 2>&1 &
exec 7>hold-until
for _ in $(seq 100); do
    grep -q held held.txt 2>/dev/null && break
    sleep 0.1
done
wine "$exe" held.bin held.bin.z80 >/dev/null 2>err.txt
expect "input in use: status" "$?" 1
held_reason="(Sharing violation|The process cannot access the file because it is being used by another process)"
expect "input in use: the system's reason" \
    "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot open input 'held.bin': $held_reason$")" 1
wine "$exe" ten.bin held.bin >/dev/null 2>err.txt
expect "output in use: status" "$?" 1
expect "output in use: the system's reason" \
    "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot open output 'held.bin': $held_reason$")" 1
exec 7>&-
wait

# The conversions between UTF-16 and the program's UTF-8, a lone surrogate included.
wine "$helper" utf16 >out.txt 2>&1
expect "UTF-16 round trips" "$?: $(cat out.txt)" "0: "
not_shown=()
wine "$helper" lone "$windows_exe" lone.z80 >/dev/null 2>err.txt
status=$?
if [ "$status" -eq 77 ]; then
    not_shown+=("a file name holding a lone surrogate: wine cannot make one")
else
    expect "lone surrogate name: status" "$status" 0
    expect "lone surrogate name: header" "$(head -n 1 lone.z80)" \
        "$(printf '; Original Datas : lone-\xef\xbf\xbd.bin\r')"
fi

# On a console (a terminal, through script): CON as the output, and messages
# that reach the console as the characters they are, not as UTF-8 bytes read in
# the console's code page.
if command -v script >/dev/null; then
    console() {  # the console's text without the terminal's control sequences
        script -qec "$1" /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]/ /g' | tr -d '\r'
    }
    expect "CON output on a console" \
        "$(console "wine '$exe' ten.bin CON" | grep -c 'Original  *Datas  *:  *ten.bin')" 1
    message=$(console "wine '$exe' '$name-missing' out.z80")
    expect "message on a console: the name's characters" "$(grep -c "${name%.bin}" <<<"$message")" 1
else
    not_shown+=("CON and messages on a console: script (util-linux) is not installed")
fi

not_shown+=("paths longer than 260 characters without the \\\\?\\ prefix: wine accepts them anyway")
not_shown+=("the wording Windows itself gives a file in use (wine's: Sharing violation)")
for what in "${not_shown[@]}"; do
    echo "not shown under wine: $what"
done

Z80DB_KERNEL=avx9 wine "$exe" ten.bin refused.z80 >out.txt 2>err.txt
expect "unknown kernel status" "$?" 1
expect "unknown kernel message" "$(tr -d '\r' <err.txt | sed 's/ (it runs: scalar.*)$//')" \
    "z80db: Z80DB_KERNEL names no kernel this processor runs: 'avx9'"
expect "unknown kernel leaves no output" "$(ls refused.z80 2>/dev/null)" ""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
