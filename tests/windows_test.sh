#!/usr/bin/env bash
# The Windows program run under wine: a listing with CRLF line ends, the usage
# line and its status, the report of a missing input, /dev/stdout, what a
# failed run leaves, the reports of failures as on Linux, the console devices,
# the characters of messages on a console, and how an output takes the listing
# (replaced, copied into, through links, \\?\ paths, locks, the temporary
# folder, a full disk), with cmd's ">" as the oracle where wine runs it. What
# wine cannot show is said at the end and counted as skipped.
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
# The suite has a wine prefix of its own, and so a wineserver of its own,
# started here outside every limit that a test sets and kept until the suite
# ends: a server that a run inside a test's "ulimit -f" started would keep that
# limit, and fail to save the registry later ("File too large"); and one shared
# with another suite would be ended under it.
export WINEPREFIX="$work/wine-prefix"
mounted=()
keeper=  # what keeps a held file held (see hold_file)
cleanup() {
    if [ -n "$keeper" ]; then kill "$keeper" 2>/dev/null; fi
    for at in "${mounted[@]}"; do umount "$at" 2>/dev/null; done
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
wineserver -p </dev/null >/dev/null 2>&1
# The first run under wine sets up the prefix and says so on standard error.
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
skipped=0
not_shown=()
skip() {  # skip WHY: a case that cannot run here, counted as skipped
    skipped=$((skipped + 1))
    echo "skipped: $1"
}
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

# hold_file FILE [HOW]: the helper holds FILE open (as HOW says) until
# release_file. It lets go when the pipe it reads ends; the pipe's writing end
# is held by a process of its own, never by this shell, so that no wine process
# inherits it: wine's own services, started by whichever wine process finds
# none running, would keep it open for good, and the helper would never let go.
hold_file() {
    rm -f hold-until held.txt
    mkfifo hold-until
    wine "$helper" hold "$@" <hold-until >held.txt 2>&1 &
    holder=$!
    sleep infinity >hold-until &
    keeper=$!
    for _ in $(seq 300); do
        grep -q held held.txt 2>/dev/null && break
        sleep 0.1
    done
}
release_file() {
    kill "$keeper"
    wait "$keeper" 2>/dev/null
    keeper=
    wait "$holder"
}

# A file that another program holds open, sharing nothing: the system's reason.
rm -f held.bin.z80
hold_file held.bin
wine "$exe" held.bin held.bin.z80 >/dev/null 2>err.txt
expect "input in use: status" "$?" 1
held_reason="(Sharing violation|The process cannot access the file because it is being used by another process)"
expect "input in use: the system's reason" \
    "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot open input 'held.bin': $held_reason$")" 1
wine "$exe" ten.bin held.bin >/dev/null 2>err.txt
expect "output in use: status" "$?" 1
expect "output in use: the system's reason" \
    "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot open output 'held.bin': $held_reason$")" 1
release_file

# How the output is put in place: once, with the fastest kernel; the kernel
# only formats.
if [ -z "${Z80DB_KERNEL:-}" ]; then
    # What is in the output's folder beside the files a test made.
    leftovers() { find . -maxdepth 1 -name '.z80db-*' | wc -l; }
    inode() { stat -c %i "$1"; }
    # An existing output keeps its attributes: it is replaced (a new file takes its
    # name) and the new file has them. A read-only one is refused, as cmd's ">" is.
    wine "$helper" attributes ten.bin H >/dev/null
    if [ "$(wine "$helper" attributes ten.bin | tr -d '\r')" != HA ]; then
        not_shown+=("file attributes: wine cannot store them on this file system")
    else
        for set in H S HS; do
            echo "old listing" >kept.z80
            wine "$helper" attributes kept.z80 "$set" >/dev/null
            before=$(inode kept.z80)
            wine "$exe" ten.bin kept.z80 >/dev/null 2>err.txt
            expect "attributes $set: status" "$?" 0
            expect "attributes $set: the listing" "$(cat kept.z80)" "$(cat ten.z80)"
            expect "attributes $set: kept" "$(wine "$helper" attributes kept.z80 | tr -d '\r')" "${set}A"
            expect "attributes $set: replaced by a new file" "$([ "$(inode kept.z80)" != "$before" ] && echo yes)" yes
            expect "attributes $set: nothing beside" "$(leftovers)" 0
            wine "$helper" attributes kept.z80 - >/dev/null
        done
        # Root writes a read-only file under wine, as on Linux: the refusal shows
        # for other users only.
        if [ "$(id -u)" -eq 0 ]; then
            not_shown+=("a read-only output refused: wine lets root write it, as Linux does")
        else
            echo "old listing" >readonly.z80
            wine "$helper" attributes readonly.z80 R >/dev/null
            wine "$exe" ten.bin readonly.z80 >/dev/null 2>err.txt
            expect "read-only output: status" "$?" 1
            expect "read-only output: message" "$(tr -d '\r' <err.txt)" \
                "z80db: cannot open output 'readonly.z80': Permission denied"
            expect "read-only output: kept" \
                "$(cat readonly.z80) $(wine "$helper" attributes readonly.z80 | tr -d '\r')" "old listing RA"
            wine "$helper" attributes readonly.z80 - >/dev/null
        fi
    fi
    wine "$helper" attributes ten.bin - >/dev/null

    # An output that another program holds open: one that shares nothing is refused
    # with the system's reason (above); one that shares reading and writing, as
    # fopen does, cannot be replaced and is copied into in place; one that shares
    # deleting as well is replaced, its old file going once the program lets go.
    for how in rw rwd; do
        echo "old listing" >used.z80
        before=$(inode used.z80)
        hold_file used.z80 "$how"
        wine "$exe" ten.bin used.z80 >/dev/null 2>err.txt
        expect "output held ($how): status" "$?" 0
        expect "output held ($how): prints nothing" "$(cat err.txt)" ""
        expect "output held ($how): the listing" "$(cat used.z80)" "$(cat ten.z80)"
        if [ "$how" = rw ]; then
            expect "output held ($how): the same file, copied into" "$(inode used.z80)" "$before"
        fi
        release_file
        expect "output held ($how): nothing beside once let go" "$(leftovers)" 0
    done
    # A program that locks the whole output: the run says so once, soon, and
    # waits until it lets go; only then is the listing copied in. The output is
    # copied into (it has a second name); TEMP, tried first, is on the output's
    # own disk, so the listing's file is made and waits beside the output, where
    # a copy costs the disk the same, and TEMP is left alone (TMP is missing).
    waiting_line="z80db: waiting for 'locked.z80': another program has it locked"
    echo "old listing" >locked.z80
    ln locked.z80 locked-too.z80
    mkdir tmp-second
    hold_file locked.z80 lock
    # (Wine sets TEMP and TMP itself, whatever they are outside: cmd sets them.)
    tmp_second=$(winepath -w "$work/tmp-second" 2>/dev/null)
    wine cmd /c "set TEMP=$tmp_second&& set TMP=Z:\\nonexistent&& $windows_exe ten.bin locked.z80" \
        >/dev/null 2>err.txt &
    run=$!
    # Wine takes a second or more to start; the program itself speaks after half a second.
    for _ in $(seq 150); do
        grep -q "another program has it locked" err.txt 2>/dev/null && break
        sleep 0.1
    done
    expect "output locked: said while waiting" "$(tr -d '\r' <err.txt)" "$waiting_line"
    expect "output locked: untouched while locked" "$(cat locked.z80)" "old listing"
    expect "output locked: the listing's file waits beside the output, not in TEMP" \
        "$(leftovers) $(find tmp-second -name '.z80db-*' | wc -l)" "1 0"
    release_file
    wait "$run"
    expect "output locked: status once let go" "$?" 0
    expect "output locked: said once" "$(tr -d '\r' <err.txt)" "$waiting_line"
    expect "output locked: the listing once let go, under both names" \
        "$(cat locked.z80 locked-too.z80)" "$(cat ten.z80 ten.z80)"
    expect "output locked: nothing left in TEMP" "$(ls -A tmp-second)" ""
    expect "output locked: nothing left beside" "$(leftovers)" 0

    # An output copied into, with TEMP and TMP missing: the system's temporary
    # folder is tried next (on the output's disk here, so the listing's file is
    # made beside the output).
    echo "old listing" >linked.z80
    ln linked.z80 linked-too.z80
    wine cmd /c "set TEMP=Z:\\nonexistent&& set TMP=Z:\\nonexistent-too&& $windows_exe ten.bin linked.z80" \
        >/dev/null 2>err.txt
    expect "TEMP and TMP missing: status" "$?" 0
    expect "TEMP and TMP missing: prints nothing" "$(cat err.txt)" ""
    expect "TEMP and TMP missing: the listing, under both names" \
        "$(cat linked.z80 linked-too.z80)" "$(cat ten.z80 ten.z80)"
    expect "TEMP and TMP missing: nothing beside" "$(leftovers)" 0

    # No temporary folder works (TEMP and TMP missing, the Windows folder's
    # Temp a file): an output copied into is written all the same, as cmd's ">"
    # writes it, its listing made beside it; a stream, whose listing is made in
    # a temporary folder only, fails naming the first folder tried, TEMP.
    windows_temp=$(find "$WINEPREFIX/drive_c" -maxdepth 2 -iname temp -path '*/windows/*' | head -n 1)
    if [ -z "$windows_temp" ]; then
        skip "no temporary folder working: the prefix has no Windows folder's Temp"
    else
        mv "$windows_temp" "$windows_temp.away"
        echo "not a folder" >"$windows_temp"
        no_temp="set TEMP=Z:\\nonexistent&& set TMP=Z:\\nonexistent-too&& $windows_exe"
        echo "old listing" >nowhere.z80
        ln nowhere.z80 nowhere-too.z80
        wine cmd /c "$no_temp ten.bin nowhere.z80" >/dev/null 2>err.txt
        expect "no temporary folder, output linked twice: status" "$?" 0
        expect "no temporary folder, output linked twice: prints nothing" "$(cat err.txt)" ""
        expect "no temporary folder, output linked twice: the listing, under both names" \
            "$(cat nowhere.z80 nowhere-too.z80)" "$(cat ten.z80 ten.z80)"
        expect "no temporary folder, output linked twice: nothing beside" "$(leftovers)" 0
        echo "old listing" >'nowhere.z80:stream'
        wine cmd /c "$no_temp ten.bin nowhere.z80:stream" >/dev/null 2>err.txt
        expect "no temporary folder, a stream: status" "$?" 1
        expect "no temporary folder, a stream: the first folder tried is named" \
            "$(tr -d '\r' <err.txt)" \
            "z80db: cannot make a temporary file in 'Z:\\nonexistent': No such file or directory"
        expect "no temporary folder, a stream: kept" "$(cat 'nowhere.z80:stream')" "old listing"
        rm -f "$windows_temp"
        mv "$windows_temp.away" "$windows_temp"
    fi

    # A copy in place that would not fit fails before anything of the output
    # is lost: the output keeps its old content under both names.
    mkdir small
    if mount -t tmpfs -o size=512k tmpfs small 2>/dev/null; then
        mounted+=("$work/small")
        echo "old listing" >small/full.z80
        ln small/full.z80 small/full-too.z80
        head -c 150000 /dev/urandom >fills.bin  # a listing of about 690 KB
        wine "$exe" fills.bin small/full.z80 >/dev/null 2>err.txt
        expect "no room for the listing: status" "$?" 1
        expect "no room for the listing: message" \
            "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot write output 'small/full.z80': (No space left on device|There is not enough space on the disk)$")" 1
        expect "no room for the listing: old content under both names" \
            "$(cat small/full.z80 small/full-too.z80)" "$(printf 'old listing\nold listing')"
        expect "no room for the listing: nothing beside" "$(ls -A small | tr '\n' ' ')" "full-too.z80 full.z80 "
    else
        skip "a copy in place on a full disk: a small tmpfs cannot be mounted here"
    fi

    # An output copied into (linked twice) whose listing's file cannot be made
    # in TEMP for want of room: TEMP is passed over for TMP, judged by the
    # input's length, and the listing is copied in whole, dated now, not 1970.
    mkdir small-temp roomy-temp
    if mount -t tmpfs -o size=512k tmpfs small-temp 2>/dev/null &&
        mounted+=("$work/small-temp") && mount -t tmpfs -o size=8m tmpfs roomy-temp 2>/dev/null; then
        mounted+=("$work/roomy-temp")
        [ -f fills.bin ] || head -c 150000 /dev/urandom >fills.bin
        echo "old listing" >roomy.z80
        ln roomy.z80 roomy-too.z80
        touch -d '1 minute ago' before-run
        small_temp=$(winepath -w "$work/small-temp")
        roomy_temp=$(winepath -w "$work/roomy-temp")
        wine cmd /c "set TEMP=$small_temp&& set TMP=$roomy_temp&& $windows_exe fills.bin roomy.z80" \
            >/dev/null 2>err.txt
        expect "TEMP without room: status" "$?" 0
        expect "TEMP without room: prints nothing" "$(tr -d '\r' <err.txt)" ""
        expect "TEMP without room: the listing, under both names" \
            "$(cmp roomy.z80 roomy-too.z80 && grep -c $'\r$' roomy.z80)" $((1 + (150000 + 7) / 8))
        expect "a listing copied in is dated now, not 1970" \
            "$([ roomy.z80 -nt before-run ] && echo yes)" yes
        expect "TEMP without room: nothing left in TEMP, TMP or beside" \
            "$(ls -A small-temp roomy-temp | grep -c z80db) $(leftovers)" "0 0"
    else
        skip "TEMP without room passed over for TMP: two small tmpfs cannot be mounted here"
    fi

    # A symbolic link as the output stays a link; the file it leads to gets the
    # listing. (Wine follows the link of the Linux file system as Windows follows
    # an NTFS one.)
    echo "old listing" >target.z80
    ln -s target.z80 link.z80
    wine "$exe" ten.bin link.z80 >/dev/null 2>err.txt
    expect "link as output: status" "$?" 0
    expect "link as output: still a link" "$(readlink link.z80)" target.z80
    expect "link as output: the target has the listing" "$(cat target.z80)" "$(cat ten.z80)"
    expect "link as output: nothing beside" "$(leftovers)" 0

    # An output that is a symbolic link to a file not there yet: the system
    # follows it and makes that file, as cmd's ">" does; the link stays. A run
    # that fails leaves the link as it was and makes nothing.
    mkdir real
    ln -s real/cmd.z80 cmd-link.z80
    wine cmd /c "echo cmd> cmd-link.z80" >/dev/null 2>&1
    expect "link to a missing file: cmd's \">\" makes the file it leads to" \
        "$(readlink cmd-link.z80) $(tr -d '\r' <real/cmd.z80)" "real/cmd.z80 cmd"
    ln -s real/new.z80 new-link.z80
    wine "$exe" ten.bin new-link.z80 >/dev/null 2>err.txt
    expect "link to a missing file: status" "$?" 0
    expect "link to a missing file: still a link" "$(readlink new-link.z80)" real/new.z80
    expect "link to a missing file: the file it leads to has the listing" \
        "$(cat real/new.z80)" "$(cat ten.z80)"
    expect "link to a missing file: nothing beside" "$(leftovers) $(find real -name '.z80db-*' | wc -l)" "0 0"
    ln -s real/failed.z80 failed-link.z80
    (
        trap '' XFSZ
        ulimit -f 100
        wine "$exe" big.bin failed-link.z80 >/dev/null 2>err.txt
        echo $? >status.txt
    )
    expect "link to a missing file, failed run: status" "$(cat status.txt)" 1
    expect "link to a missing file, failed run: the link as it was, nothing made" \
        "$(readlink failed-link.z80) $(ls -A real | tr '\n' ' ')" "real/failed.z80 cmd.z80 new.z80 "

    # A path in the \\?\ form is taken as it is: "notes.txt." is a name of its
    # own, as cmd's ">" makes it, and a folder "dir." is that folder.
    wdir=$(winepath -w "$work" 2>/dev/null)
    echo "old notes" >notes.txt
    wine cmd /c "echo cmd> \\\\?\\$wdir\\cmd-notes.txt." >/dev/null 2>&1
    expect "\\\\?\\ path with a trailing dot: cmd's \">\" makes that name" \
        "$(tr -d '\r' <cmd-notes.txt. 2>/dev/null)" cmd
    wine "$exe" ten.bin "\\\\?\\$wdir\\notes.txt." >/dev/null 2>err.txt
    expect "\\\\?\\ path with a trailing dot: status" "$?" 0
    expect "\\\\?\\ path with a trailing dot: its own file has the listing" \
        "$(cat notes.txt. 2>/dev/null)" "$(cat ten.z80)"
    expect "\\\\?\\ path with a trailing dot: notes.txt untouched" "$(cat notes.txt)" "old notes"
    mkdir dir.
    wine "$exe" ten.bin "\\\\?\\$wdir\\dir.\\out.z80" >/dev/null 2>err.txt
    expect "\\\\?\\ path into a folder \"dir.\": status" "$?" 0
    expect "\\\\?\\ path into a folder \"dir.\": the listing, nothing beside" \
        "$(cat dir./out.z80) $(ls -A dir.)" "$(cat ten.z80) out.z80"
    expect "\\\\?\\ paths leave nothing beside" "$(leftovers)" 0

    # Names as the system takes them, cmd's ">" the oracle: "NUL:" is the
    # device, "out.z80\." is out.z80, and a path in the device form that names
    # a file on a disk (\\.\Z:\...) is that file, made new.
    expect "cmd's \">\" to NUL: makes no file" \
        "$(wine cmd /c "echo cmd> NUL:" 2>&1; ls -A | grep -ci '^nul')" 0
    wine "$exe" ten.bin NUL: >out.txt 2>err.txt
    expect "output NUL:: status" "$?" 0
    expect "output NUL:: prints nothing, makes no file" \
        "$(cat out.txt err.txt; ls -A | grep -ci '^nul')" 0
    wine cmd /c "echo cmd> cmd-dot.z80\\." >/dev/null 2>&1
    expect "cmd's \">\" to \"cmd-dot.z80\\.\" makes cmd-dot.z80" "$(tr -d '\r' <cmd-dot.z80)" cmd
    echo "old listing" >dot.z80
    wine "$exe" ten.bin 'dot.z80\.' >/dev/null 2>err.txt
    expect "output \"dot.z80\\.\": status" "$?" 0
    expect "output \"dot.z80\\.\": dot.z80 has the listing" "$(cat dot.z80)" "$(cat ten.z80)"
    wine cmd /c "echo cmd> \\\\.\\$wdir\\cmd-device-form.z80" >/dev/null 2>&1
    expect "cmd's \">\" to \\\\.\\ and a new file's path makes that file" \
        "$(tr -d '\r' <cmd-device-form.z80 2>/dev/null)" cmd
    wine "$exe" ten.bin "\\\\.\\$wdir\\device-form.z80" >/dev/null 2>err.txt
    expect "output \\\\.\\ and a new file's path: status" "$?" 0
    expect "output \\\\.\\ and a new file's path: the file has the listing" \
        "$(cat device-form.z80 2>/dev/null)" "$(cat ten.z80)"
    expect "names as the system takes them leave nothing beside" "$(leftovers)" 0

    # Runs that wait for their input, so that a test can act while they run:
    # the input is a pipe, and the run has made its listing's file (found by
    # looking for it) before it reads.
    start_waiting() {  # start_waiting BLOCKS OUTPUT: pid in $waiting, the pipe open on fd 5
        rm -f feed
        mkfifo feed
        (
            trap '' XFSZ
            ulimit -f "$1"
            exec wine "$exe" /dev/stdin "$2" <feed >/dev/null 2>waiting-err.txt
        ) &
        waiting=$!
        exec 5>feed
    }
    asides_at() {  # asides_at COUNT FOLDER...: waits until COUNT listing files are there
        local count=$1
        shift
        for _ in $(seq 300); do
            [ "$(find "$@" -maxdepth 1 -name '.z80db-*' 2>/dev/null | wc -l)" -ge "$count" ] && return 0
            sleep 0.1
        done
        return 1
    }
    # Ctrl+C: wine turns SIGINT into the console's Ctrl+C event for the process.
    stop_waiting() {
        kill -INT "$waiting"
        wait "$waiting"
        exec 5>&-
    }
    finish_waiting() {  # finish_waiting <INPUT: the input, then the run's status in $?
        # (A run that fails stops reading: the writer alone ends by SIGPIPE.)
        (cat >&5) 2>/dev/null
        exec 5>&-
        wait "$waiting"
    }

    # Ctrl+C while a run reads its input: the output is as it was (a new one
    # absent, an existing one or one linked twice with its old text), and no
    # listing's file is left beside it or in TEMP. Meanwhile the listing's file
    # is private: in a folder that lets everyone in, and passes that on to new
    # files (under wine a folder's permissions are its Unix mode), it lets in
    # only its owner and the system, where cmd's ">" makes a file everyone can
    # read.
    mkdir open-folder
    chmod 0777 open-folder
    wine cmd /c "echo cmd> open-folder\\cmd.txt" >/dev/null 2>&1
    expect "a file cmd's \">\" makes in an open folder lets everyone read it" \
        "$(wine "$helper" access open-folder/cmd.txt | tr -d '\r' | grep -c ';WD)')" 1
    temp_of_prefix=$(wine cmd /c "echo %TEMP%" 2>/dev/null | tr -d '\r')
    temp_of_prefix=$(winepath -u "$temp_of_prefix" 2>/dev/null)
    for kind in new existing linked; do
        rm -f open-folder/stopped*.z80
        case $kind in
            existing) echo "old listing" >open-folder/stopped.z80 ;;
            linked)
                echo "old listing" >open-folder/stopped.z80
                ln open-folder/stopped.z80 open-folder/stopped-too.z80
                ;;
        esac
        start_waiting unlimited open-folder/stopped.z80
        if ! asides_at 1 open-folder ${temp_of_prefix:+"$temp_of_prefix"}; then
            expect "Ctrl+C, $kind output: the run made its listing's file" none one
            stop_waiting
            continue
        fi
        aside=$(find open-folder ${temp_of_prefix:+"$temp_of_prefix"} -maxdepth 1 -name '.z80db-*' | head -n 1)
        expect "the listing's file of a $kind output lets in its owner alone" \
            "$(wine "$helper" access "$aside" | tr -d '\r' | grep -cE ';(WD|BU|AU)\)')" 0
        stop_waiting
        case $kind in
            new) expect "Ctrl+C, new output: none made" "$(ls open-folder/stopped.z80 2>/dev/null)" "" ;;
            existing) expect "Ctrl+C, existing output: kept" "$(cat open-folder/stopped.z80)" "old listing" ;;
            linked)
                expect "Ctrl+C, output linked twice: kept under both names" \
                    "$(cat open-folder/stopped.z80 open-folder/stopped-too.z80)" \
                    "$(printf 'old listing\nold listing')"
                ;;
        esac
        expect "Ctrl+C, $kind output: no listing's file left, beside or in TEMP" \
            "$(find open-folder ${temp_of_prefix:+"$temp_of_prefix"} -name '.z80db-*' 2>/dev/null | wc -l)" 0
    done

    # A new output is made empty first; a run that then fails or is stopped
    # removes it only while it is still that empty file: a second run's whole
    # listing under the name meanwhile stays.
    for end in failed stopped; do
        rm -f second.z80
        if [ "$end" = failed ]; then start_waiting 100 second.z80; else start_waiting unlimited second.z80; fi
        if ! asides_at 1 .; then
            expect "new output made by a second run ($end): the first run waits" none one
        fi
        wine "$exe" ten.bin second.z80 >/dev/null 2>err.txt
        expect "new output made by a second run ($end): its status" "$?" 0
        if [ "$end" = failed ]; then
            finish_waiting <big.bin
            expect "new output made by a second run: the first run fails" "$?" 1
        else
            stop_waiting
        fi
        expect "new output made by a second run, the first $end: its listing stays" \
            "$(cat second.z80 2>/dev/null)" "$(cat ten.z80)"
        expect "new output made by a second run, the first $end: nothing beside" "$(leftovers)" 0
    done

    # An existing output renamed or deleted by another program while the run
    # reads its input: as on Linux, the listing then takes the name as a new
    # file would, and the renamed file keeps the old text; never an empty file
    # under the name, which make would take for a listing made now.
    for how in renamed deleted; do
        rm -f moved.z80
        echo "old listing" >gone.z80
        start_waiting unlimited gone.z80
        asides_at 1 .
        if [ "$how" = renamed ]; then mv gone.z80 moved.z80; else rm gone.z80; fi
        finish_waiting < <(printf '\x01\x02\x03')
        expect "output $how meanwhile: status" "$?" 0
        expect "output $how meanwhile: the listing under the name" "$(sed -n 2p gone.z80 | tr -d '\r')" \
            "$(printf '\tdb\t#1,#2,#3')"
        [ "$how" = renamed ] && expect "output renamed meanwhile: the renamed file kept" \
            "$(cat moved.z80)" "old listing"
        expect "output $how meanwhile: nothing beside" "$(leftovers)" 0
    done

    # Two runs at once over one existing output, their inputs let go together
    # so that their replaces meet: each run's listing is whole under the name
    # or replaced by the other's, both succeed, and nothing is left beside.
    # (Whether they meet is chance: 30 rounds.)
    race_faults=()
    for round in $(seq 30); do
        rm -f feed-a feed-b
        mkfifo feed-a feed-b
        echo "old listing" >raced.z80
        wine "$exe" /dev/stdin raced.z80 <feed-a >/dev/null 2>err-a.txt &
        run_a=$!
        wine "$exe" /dev/stdin raced.z80 <feed-b >/dev/null 2>err-b.txt &
        run_b=$!
        exec 5>feed-a 6>feed-b
        asides_at 2 .
        # (A run that has ended already leaves its writer to end by SIGPIPE alone.)
        (printf A >&5) 2>/dev/null
        (printf B >&6) 2>/dev/null
        exec 5>&- 6>&-
        wait "$run_a"
        status_a=$?
        wait "$run_b"
        status_b=$?
        line=$(sed -n 2p raced.z80 | tr -d '\r')
        if [ "$status_a $status_b" != "0 0" ] || [ "$(leftovers)" != 0 ] ||
            { [ "$line" != $'\tdb\t#41' ] && [ "$line" != $'\tdb\t#42' ]; }; then
            race_faults+=("round $round: statuses $status_a $status_b, $(leftovers) beside, line 2 '$line', $(cat err-a.txt err-b.txt | tr -d '\r' | tr '\n' ' ')")
            find . -maxdepth 1 -name '.z80db-*' -delete
        fi
    done
    expect "two runs at once over one output" "$(printf '%s\n' "${race_faults[@]}")" ""

    # Names that cmd's ">" refuses are refused before any work, with the reason
    # cmd gives: a device that is not there, a file's name with a separator at
    # its end. The input is a pipe that nothing is written to: a run that read
    # it before opening the output would wait for ever.
    mkfifo silent
    exec 8<>silent
    for refused in LPT1 'f.z80\'; do
        cmd_reason=$(wine cmd /c "echo x> $refused" 2>&1 >/dev/null | tr -d '\r' | sed 's/\.$//')
        if [ -z "$cmd_reason" ]; then
            skip "output $refused: cmd's \">\" takes it here (wine has it as a device)"
            continue
        fi
        timeout 60 wine "$exe" /dev/stdin "$refused" <silent >/dev/null 2>err.txt
        expect "output $refused: status, before reading any input" "$?" 1
        expect "output $refused: cmd's reason" "$(tr -d '\r' <err.txt)" \
            "z80db: cannot open output '$refused': $cmd_reason"
    done
    exec 8>&-
    expect "refused names leave nothing" "$(leftovers) $(ls f.z80 LPT1 2>/dev/null)" "0 "

    # Standard input by the names the output side takes, through < and a pipe,
    # read in binary mode (the listing of the bytes, CR and LF and ^Z included).
    printf '\x0d\x0a\x1a\x00\xff\x0a' >binary.bin
    for spelling in /dev/stdin /dev/fd/0 //dev/./stdin; do
        printf '; Original Datas : %s\r\n\tdb\t#d,#a,#1a,#0,#ff,#a\r\n' "$spelling" >stdin-want.z80
        wine "$exe" "$spelling" stdin.z80 <binary.bin >/dev/null 2>err.txt
        expect "standard input $spelling through <: status" "$?" 0
        expect "standard input $spelling through <: listing" "$(od -c <stdin.z80)" "$(od -c <stdin-want.z80)"
        cat binary.bin | wine "$exe" "$spelling" stdin.z80 >/dev/null 2>err.txt
        expect "standard input $spelling through a pipe: status" "$?" 0
        expect "standard input $spelling through a pipe: listing" "$(od -c <stdin.z80)" "$(od -c <stdin-want.z80)"
    done
    echo "plain text" >text.bin
    wine cmd /c "$windows_exe /dev/stdin cmd-in.z80 < text.bin" >/dev/null 2>&1
    expect "standard input through cmd's <" "$(sed -n 2p cmd-in.z80)" "$(printf '\tdb\t#70,#6c,#61,#69,#6e,#20,#74,#65\r')"
    wine cmd /c "type text.bin | $windows_exe /dev/stdin cmd-pipe.z80" >/dev/null 2>&1
    expect "standard input through cmd's pipe" "$(cat cmd-pipe.z80)" "$(cat cmd-in.z80)"

    # Names that Windows refuses get the system's reason, and leave nothing.
    invalid_reason="(Invalid name|The filename, directory name, or volume label syntax is incorrect)"
    for bad in 'a?.z80' 'a<b.z80' 'a|b.z80' 'a*.z80' 'out.z80:'; do
        wine "$exe" ten.bin "$bad" >/dev/null 2>err.txt
        expect "invalid name $bad: status" "$?" 1
        expect "invalid name $bad: the system's reason" \
            "$(tr -d '\r' <err.txt | grep -cE "^z80db: cannot open output '${bad//[?*|]/.}': $invalid_reason$")" 1
        wine "$exe" "$bad" out.z80 >/dev/null 2>err.txt
        expect "invalid input name $bad: status" "$?" 1
    done
    expect "invalid names leave nothing" "$(ls -A | grep -c -e '^a' -e '^out.z80')" 0

    # A stream of a file ("st.z80:stream") is written in place, and leaves no
    # empty file of the name before the colon (wine keeps such a name as a file of
    # its own); a failed run on a new one leaves nothing at all.
    wine "$exe" ten.bin st.z80:stream >/dev/null 2>err.txt
    expect "stream output: status" "$?" 0
    expect "stream output: no empty file made" "$(ls st.z80 2>/dev/null)" ""
    (
        trap '' XFSZ
        ulimit -f 100
        wine "$exe" big.bin limited/new.z80:stream >/dev/null 2>err.txt
        echo $? >status.txt
    )
    expect "failed run on a new stream: status" "$(cat status.txt)" 1
    expect "failed run on a new stream: nothing left" "$(ls -A limited)" old.z80
fi

# The conversions between UTF-16 and the program's UTF-8, a lone surrogate included.
wine "$helper" utf16 >out.txt 2>&1
expect "UTF-16 round trips" "$?: $(cat out.txt)" "0: "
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
        # On a busy machine wine's console now and then shows nothing at all
        # for a run: up to three tries for any text.
        local text=
        for _ in 1 2 3; do
            text=$(script -qec "$1" /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]/ /g' | tr -d '\r')
            [ -n "${text//[[:space:]]/}" ] && break
        done
        printf '%s\n' "$text"
    }
    expect "CON output on a console" \
        "$(console "wine '$exe' ten.bin CON" | grep -c 'Original  *Datas  *:  *ten.bin')" 1
    # The listing's header as the characters it holds, as the messages are.
    expect "CON output on a console: the header's characters" \
        "$(console "wine '$exe' '$name' CON" | grep -c "Original  *Datas  *:  *$name")" 1
    message=$(console "wine '$exe' '$name-missing' out.z80")
    expect "message on a console: the name's characters" "$(grep -c "${name%.bin}" <<<"$message")" 1
else
    not_shown+=("CON and messages on a console: script (util-linux) is not installed")
fi

not_shown+=("paths longer than 260 characters without the \\\\?\\ prefix: wine accepts them anyway")
not_shown+=("the wording Windows itself gives a file in use (wine's: Sharing violation)")
not_shown+=("NTFS symbolic links and junctions: wine makes none (a Linux link stands in above)")
not_shown+=("alternate data streams: wine keeps \"name:stream\" as a file name of its own")
not_shown+=("security descriptors and owners, short names: wine keeps none, so what ReplaceFileW carries over is not seen")
not_shown+=("the listing's file private from the start as NTFS shows it (above, wine's view: the Unix mode it derives the file's security from), and a new output given what the folder's inheritable ACL gives a file made by cmd's \">\"")
not_shown+=("the permissions a placed listing ends with: wine's ReplaceFileW carries no security over, so under wine an output keeps the Unix mode wine gives the private listing's file (0640), where cmd's \">\" makes 0644")
not_shown+=("a listing copied in left dated 1970 by the program: wine dates a file by its last write, as Linux does, whatever time was set through the handle before")
not_shown+=("a reservation of the listing's room in the output's allocation: wine does not set a file's allocation, so the disk's free space is compared instead")
not_shown+=("a lock violation on reading: wine does not enforce byte-range locks on reads and writes")
not_shown+=("a file deleted while another program holds it (access denied while in use)")
for what in "${not_shown[@]}"; do
    skip "not shown under wine: $what"
done

Z80DB_KERNEL=avx9 wine "$exe" ten.bin refused.z80 >out.txt 2>err.txt
expect "unknown kernel status" "$?" 1
expect "unknown kernel message" "$(tr -d '\r' <err.txt | sed 's/ (it runs: scalar.*)$//')" \
    "z80db: Z80DB_KERNEL names no kernel this processor runs: 'avx9'"
expect "unknown kernel leaves no output" "$(ls refused.z80 2>/dev/null)" ""

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
