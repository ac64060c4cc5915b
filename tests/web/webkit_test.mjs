// The page in WebKit (WebKitGTK's MiniBrowser, see webkit.mjs), opened from a
// server on 127.0.0.1 or straight from disk: every listing it offers for
// download, alone and in the zip of them all, with either line end, is
// compared byte for byte with what the program writes for the same file under
// the same name, up to a 64 MiB file from disk (how long it holds the page's
// main thread is told); a file gone from the disk is reported, naming it.
//
//   node webkit_test.mjs PAGE Z80DB http|file
//
// Skipped (exit 77) where WebKitWebDriver, MiniBrowser or Xvfb is missing,
// unless Z80DB_WEB_TESTS_REQUIRED is set, as in CI.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { check, expect, finish, sameBytes } from "./checks.mjs";
import { folderDownloader, serve, skipped } from "./browser.mjs";
import { launchWebKit, webkitMissing } from "./webkit.mjs";

const [pageFile, z80db, origin] = process.argv.slice(2);
if (!z80db || !["http", "file"].includes(origin)) {
    console.error("usage: node webkit_test.mjs PAGE Z80DB http|file");
    process.exit(2);
}
const missing = webkitMissing();
if (missing) {
    console.log(`${process.env.Z80DB_WEB_TESTS_REQUIRED ? "FAILED" : "SKIPPED"}: ${missing}`);
    process.exit(process.env.Z80DB_WEB_TESTS_REQUIRED ? 1 : skipped);
}

// Sizes around the page's block of 4 MiB (more than two of them, the last one
// short), and names that try the header and the download's name.
const inputs = [
    { name: "empty.bin", bytes: Buffer.alloc(0), download: "empty.z80" },
    { name: "one.bin", bytes: randomBytes(1), download: "one.z80" },
    { name: "eight.tar.gz", bytes: randomBytes(8), download: "eight.tar.z80" },
    { name: "all-bytes.bin", bytes: Buffer.from([...Array(256).keys()]), download: "all-bytes.z80" },
    { name: "blocks.bin", bytes: randomBytes((9 << 20) + 3), download: "blocks.z80" },
    { name: "ctl\x01name.bin", bytes: randomBytes(20), download: "ctl_name.z80", shown: "ctl?name.bin" },
    { name: "ünïcødé.bin", bytes: randomBytes(12), download: "ünïcødé.z80" },
];

const work = mkdtempSync(join(tmpdir(), "z80db-webkit-test-"));
const folder = join(work, "in");
mkdirSync(folder);
// The program run on the file by the same name, from its folder.
function expected(input, where = folder) {
    input.path = join(where, input.name);
    writeFileSync(input.path, input.bytes);
    execFileSync(resolve(z80db), [input.name, join(work, "expected.z80")], { cwd: where });
    input.lf = readFileSync(join(work, "expected.z80"));
    input.crlf = Buffer.from(input.lf.toString("latin1").replace(/\n/g, "\r\n"), "latin1");
    return input;
}
inputs.forEach((input) => expected(input));
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const server = await serve(resolve(pageFile));
const url = origin === "http" ? server.url : pathToFileURL(resolve(pageFile)).href;
const browser = await launchWebKit(900);
console.log(`# WebKitGTK ${browser.version}, from ${origin === "http" ? "127.0.0.1" : "disk"}`);
const download = folderDownloader(browser.downloads);

// The page anew, with what it reports wrong gathered in window.complaints;
// what the page before it reported is kept in `complaints`.
const complaints = [];
async function open() {
    complaints.push(...await browser.run(() => window.complaints ?? []).catch(() => []));
    await browser.goto(url);
    await browser.run(() => {
        window.complaints = [];
        addEventListener("error", (event) => window.complaints.push(String(event.message)));
        document.addEventListener("securitypolicyviolation", (event) =>
            window.complaints.push(`policy violation: ${event.violatedDirective} ${event.blockedURI}`));
    });
}

async function settle(count) {
    await browser.waitFor((n) => {
        const items = [...document.querySelectorAll("#results li")];
        return items.length === n && items.every((item) => !["waiting", "converting"].includes(item.dataset.state));
    }, 600000, count);
}

async function choose(paths) {
    const before = await browser.run(() => document.querySelectorAll("#results li").length);
    await browser.choose("#files", paths);
    await settle(before + paths.length);
}

// Checks each shown listing against the program's, downloading it; the files
// chosen are shown from item `first` on.
async function compare(chosen, end, first = 0) {
    for (const [k, input] of chosen.entries()) {
        const at = first + k;
        const facts = await browser.run((n) => {
            const li = document.querySelectorAll("#results li")[n];
            return { state: li.dataset.state, lineEnd: li.dataset.lineEnd, title: li.querySelector("h2").textContent,
                     preview: li.querySelector("pre")?.textContent ?? null,
                     download: li.querySelector("a[download]")?.getAttribute("download") ?? null,
                     error: li.querySelector(".error")?.textContent ?? null };
        }, at);
        const what = `${JSON.stringify(input.name)} with ${end}`;
        expect(facts.state === "done", `${what}: ${JSON.stringify(facts)}`);
        expect(facts.lineEnd === end, `${what}: converted with ${facts.lineEnd}`);
        expect(facts.title === (input.shown ?? input.name), `${what}: titled ${facts.title}`);
        const lines = input.lf.toString("utf8").split("\n").slice(0, 8);
        if (lines[lines.length - 1] === "") lines.pop();
        expect(facts.preview === lines.join("\n"), `${what}: first lines ${facts.preview}`);
        expect(facts.download === input.download, `${what}: offered as ${facts.download}`);
        const saved = await download(() => browser.click(`#results li:nth-child(${at + 1}) a[download]`));
        expect(saved.name === input.download, `${what}: saved as ${saved.name}`);
        sameBytes(readFileSync(saved.path), input[end], what);
        rmSync(saved.path);
    }
}

try {
    await open();

    await check("several files at once, with line feeds, as the program writes them", async () => {
        await browser.run(() => { document.querySelector('input[value="lf"]').click(); });
        await choose(inputs.map((input) => input.path));
        writeFileSync(join(dirname(resolve(pageFile)), `page-${origin}-webkit.png`), await browser.screenshot());
        await compare(inputs, "lf");
    });

    await check("choosing CR LF converts every file again, as the program writes them", async () => {
        await browser.click('input[name="line-end"][value="crlf"]');
        await browser.waitFor(() => [...document.querySelectorAll("#results li")]
            .every((item) => item.dataset.lineEnd === "crlf"), 30000);
        await settle(inputs.length);
        await compare(inputs, "crlf");
    });

    await check("download all: one zip of every listing, as the program writes them", async () => {
        if (spawnSync("unzip", ["-v"]).error) return "no unzip (apt-get install unzip)";
        const saved = await download(() => browser.click("#zip-all"));
        expect(saved.name === "z80db-listings.zip", `saved as ${saved.name}`);
        const unzipped = join(work, "unzipped");
        const zip = `${saved.path}.zip`;  // unzip wants the extension
        renameSync(saved.path, zip);
        const utf8 = { env: { ...process.env, LC_ALL: "C.UTF-8" } };  // for unzip's names
        execFileSync("unzip", ["-q", "-d", unzipped, zip], utf8);
        const listed = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8", ...utf8 }).split("\n").filter(Boolean);
        const names = inputs.map((input) => input.download);
        expect(JSON.stringify(listed.sort()) === JSON.stringify([...names].sort()), `the zip holds ${listed}`);
        for (const input of inputs) {
            sameBytes(readFileSync(join(unzipped, input.download)), input.crlf, `${input.download} in the zip`);
        }
    });

    await check("a file gone from the disk is reported by its name, in the list and for the zip", async () => {
        await open();
        mkdirSync(join(folder, "gone"));
        const gone = expected({ name: "gone.bin", bytes: randomBytes(40) }, join(folder, "gone"));
        await choose([gone.path]);
        rmSync(gone.path);
        await browser.click("#zip-all");
        await browser.waitFor(() => document.getElementById("zip").dataset.state === "failed", 120000);
        const zipSays = await browser.run(() => document.getElementById("zip").textContent);
        expect(/^gone\.bin could not be put in the zip: it is a folder, or it was moved, changed or removed/
            .test(zipSays), `the zip: "${zipSays}"`);
        // Converted again, with the other line ends.
        const other = await browser.run(() => document.querySelector('input[name="line-end"]:not(:checked)').value);
        await browser.click(`input[name="line-end"][value="${other}"]`);
        await browser.waitFor(() => document.querySelector("#results li").dataset.state === "failed", 120000);
        const error = await browser.run(() => {
            const shown = document.querySelector("#results li .error");
            return { text: shown?.textContent, role: shown?.getAttribute("role") };
        });
        expect(/^gone\.bin could not be read, so it has no listing: /.test(error.text) && error.role === "alert",
               `the file: ${JSON.stringify(error)}`);
    });

    // From disk only, where the page reads each block itself: the longest way,
    // and a check long enough to run once.
    if (origin === "file") await check("64 MiB: the listing is the program's; how long the page's main thread " +
                                       "is held is told", async () => {
        await open();
        const big = expected({ name: "big.bin", bytes: randomBytes(64 << 20) });
        // WebKit reports no long tasks: a timer of the page's, set again and
        // again, sees how long the main thread was held between two of its turns.
        await browser.run(() => {
            window.held = [];
            let last = performance.now();
            const tick = () => {
                const now = performance.now();
                if (now - last > 50) window.held.push(now - last);
                last = now;
                window.ticking = setTimeout(tick, 5);
            };
            tick();
        });
        const started = Date.now();
        await choose([big.path]);
        const seconds = (Date.now() - started) / 1000;
        await new Promise((resolve) => setTimeout(resolve, 500));  // the turns right after it
        const held = await browser.run(() => { clearTimeout(window.ticking); return window.held; });
        // Not a failure, yet: WebKit makes a worker's Blob on the page's main
        // thread, which it then holds for seconds at the end of a big listing.
        console.log(`# 64 MiB in ${seconds.toFixed(1)} s; the main thread held over 50 ms ${held.length} times, ` +
                    `the longest ${Math.max(0, ...held).toFixed(0)} ms`);
        const saved = await download(() => browser.click("#results li a[download]"));
        expect(sha256(readFileSync(saved.path)) === sha256(big.lf), "64 MiB: the listing differs");
        rmSync(saved.path);
        rmSync(big.path);
    });

    await check("the page reports nothing wrong", async () => {
        const said = [...complaints, ...await browser.run(() => window.complaints)];
        expect(said.length === 0, `the page reports ${said.join(" | ")}`);
    });
} finally {
    await browser.close();
    await server.close();
    rmSync(work, { recursive: true, force: true });
}

finish();
