#!/usr/bin/env bash
# The resources of the Windows program: the version shown by Explorer's
# Properties, and the manifest that makes it long-path aware.
#
# usage: tests/windows_resources.sh WINDRES path/to/z80db.exe VERSION
set -u
windres=$1 exe=$2 version=$3
resources=$("$windres" -i "$exe" -O rc) || exit 1
failed=0
for wanted in \
    "FILEVERSION ${version//./, }, 0" \
    "PRODUCTVERSION ${version//./, }, 0" \
    "VALUE \"FileVersion\", \"$version\"" \
    "VALUE \"ProductVersion\", \"$version\"" \
    'VALUE "ProductName", "z80db"' \
    'VALUE "FileDescription", "' \
    'VALUE "LegalCopyright", "Copyright ' \
    '1 24 /\* RT_MANIFEST \*/' \
    '<ws2:longPathAware>true</ws2:longPathAware>' \
    'requestedExecutionLevel level=""asInvoker""'; do
    if ! grep -q -- "$wanted" <<<"$resources"; then
        echo "FAIL: the resources lack: $wanted"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "version resource and manifest present"
exit "$failed"
