#!/usr/bin/env bash
# Measures the page against the browser's own floor and against the program: a
# 64 MiB random input converted in headless Chromium, then in Firefox where
# firefox-esr is installed, into a Blob for the download link and straight into
# a file (Save…), side by side with the same browser
# storing a Blob of the listing's size and writing a file of it from bytes
# already made, and with the program (to a file beside the input, on tmpfs), in
# turn, medians of RUNS runs each (default 7), and their ratios
# (bench/web_bench.mjs). Then in WebKit (WebKitGTK's MiniBrowser), where its
# driver, MiniBrowser and Xvfb are installed: into a Blob only, the page served
# from 127.0.0.1 and opened from disk, against the same browser storing a Blob,
# with how long the page's main thread is held told per run
# (bench/web_bench_webkit.mjs); otherwise it says WebKit was skipped and why.
# Needs emscripten, chromium and node (apt-get install emscripten chromium nodejs
# npm, firefox-esr for Firefox, webkit2gtk-driver and xvfb for WebKit), and
# puppeteer-core: (cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-7}

# The browsers where tests/web/browser.mjs looks for them.
chromium=${CHROMIUM:-/usr/bin/chromium}
firefox=${FIREFOX:-/usr/bin/firefox-esr}
for tool in node "$chromium"; do
    command -v "$tool" >/dev/null || { echo "bench/web.sh: $tool is missing" >&2; exit 1; }
done
[ -d tests/web/node_modules/puppeteer-core ] || {
    echo "bench/web.sh: run 'npm ci' in tests/web first" >&2; exit 1; }

cmake --workflow --preset release >/dev/null
cmake --preset web >/dev/null
cmake --build --preset web >/dev/null

work=$(mktemp -d -p /dev/shm z80db-web-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom >"$work/r64.bin"

echo "== machine: $(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
browsers=chromium
[ -x "$firefox" ] && browsers="chromium firefox"
for browser in $browsers; do
    echo "== 64 MiB in headless $browser against its floor and the program, $runs runs each"
    node bench/web_bench.mjs "$root/build/web/z80db.html" "$root/build/release/z80db" "$work/r64.bin" \
        "$runs" "$browser"
done
webkit_missing=$(node --input-type=module -e \
    'import { webkitMissing } from "./tests/web/webkit.mjs"; console.log(webkitMissing() ?? "")')
if [ -z "$webkit_missing" ]; then
    echo "== 64 MiB in WebKit (MiniBrowser under Xvfb) against its floor and the program, $runs runs each"
    node bench/web_bench_webkit.mjs "$root/build/web/z80db.html" "$root/build/release/z80db" "$work/r64.bin" \
        "$runs"
else
    echo "== WebKit skipped: $webkit_missing"
fi
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
