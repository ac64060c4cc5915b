// The page in headless Chromium or Firefox, opened from a server on 127.0.0.1 or
// straight from disk: every listing it offers for download, alone or in the zip
// of them all, is compared byte for byte with what the program writes for the
// same file under the same name, and the page must make no request of its own.
// A listing that the browser cannot store is told in the page's own words, and
// so are a zip that cannot read a file and a page without its converter; Clear
// all ends a zip being made. In Chromium also: the listings saved straight into
// files, and what becomes of a save when its file is converted again, saved
// again, removed, or finds the disk full; the page's main thread during a 64 MiB
// conversion, and axe-core's accessibility checks. Leaves a screenshot beside
// the page.
//
//   node page_test.mjs PAGE Z80DB http|file [chromium|firefox]
//
// Skipped (exit 77) where the browser or puppeteer-core (npm ci in this folder)
// is missing, unless Z80DB_WEB_TESTS_REQUIRED is set, as in CI.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, utimesSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { check, expect, finish, sameBytes } from "./checks.mjs";
import { browserPath, downloader, launch, loadPuppeteer, serve, skipped } from "./browser.mjs";

const [pageFile, z80db, origin, browserName = "chromium"] = process.argv.slice(2);
if (!z80db || !["http", "file"].includes(origin) || !["chromium", "firefox"].includes(browserName)) {
    console.error("usage: node page_test.mjs PAGE Z80DB http|file [chromium|firefox]");
    process.exit(2);
}
const chromium = browserName === "chromium";

function cannotRun(why) {
    console.log(`${process.env.Z80DB_WEB_TESTS_REQUIRED ? "FAILED" : "SKIPPED"}: ${why}`);
    process.exit(process.env.Z80DB_WEB_TESTS_REQUIRED ? 1 : skipped);
}
if (!existsSync(browserPath(browserName))) {
    cannotRun(`no browser at ${browserPath(browserName)} (apt-get install ${chromium ? "chromium" : "firefox-esr"})`);
}
const puppeteer = await loadPuppeteer();
if (!puppeteer) cannotRun(`no puppeteer-core: run 'npm ci' in ${dirname(process.argv[1])}`);

// The inputs: their sizes, and names that try the header and the download's
// name (the last extension replaced, control characters shown as "?" and saved
// as "_", leading dots dropped: names that browsers keep as they are).
const inputs = [
    { name: "empty.bin", bytes: Buffer.alloc(0), download: "empty.z80" },
    { name: "one.bin", bytes: randomBytes(1), download: "one.z80" },
    { name: "seven", bytes: randomBytes(7), download: "seven.z80" },
    { name: "eight.tar.gz", bytes: randomBytes(8), download: "eight.tar.z80" },
    { name: "nine.bin", bytes: randomBytes(9), download: "nine.z80" },
    { name: "random.bin", bytes: randomBytes(100000), download: "random.z80" },
    { name: "all-bytes.bin", bytes: Buffer.from([...Array(256).keys()]), download: "all-bytes.z80" },
    // More than two of the page's blocks (4 MiB), the last one short.
    { name: "blocks.bin", bytes: randomBytes((9 << 20) + 3), download: "blocks.z80" },
    { name: "ctl\x01\x1b[1m\x7f\tname.bin", bytes: randomBytes(20), download: "ctl__[1m__name.z80",
      shown: "ctl??[1m?\tname.bin" },
    { name: "new\nline.bin", bytes: randomBytes(5), download: "new_line.z80", shown: "new?line.bin" },
    { name: "a:b*c?.bin", bytes: randomBytes(5), download: "a_b_c_.z80" },
    { name: "ünïcødé.bin", bytes: randomBytes(12), download: "ünïcødé.z80" },
    { name: ".hidden", bytes: randomBytes(3), download: "hidden.z80" },
];

const work = mkdtempSync(join(tmpdir(), "z80db-page-test-"));
const folder = join(work, "in");
const downloads = join(work, "downloads");
mkdirSync(folder);
mkdirSync(downloads);
mkdirSync(join(folder, "a folder"));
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
// Times that a zip cannot keep, before 1980 and after 2099: the zip takes the
// nearest that it can.
for (const [name, time] of [["seven", "1975-06-01T12:00:00Z"], ["nine.bin", "2150-01-01T12:00:00Z"]]) {
    const date = new Date(time);
    utimesSync(inputs.find((input) => input.name === name).path, date, date);
}
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// Code run in the page's worker before the page's own script, which is run as
// it is, only behind it: inWorker(arg), given as its source, with the helpers
// (sources too) before it. Made while the page's script runs, the worker is
// that script behind the hook. The page can then post to the hook with
// window.toWorker(message).
function hookWorker(helpers, inWorker, arg) {
    const Real = window.Worker;
    let made = null;
    window.Worker = class extends Real {
        constructor(url, options) {
            const script = `${helpers}\n(${inWorker})(${JSON.stringify(arg)});\n${document.currentScript.textContent}`;
            super(URL.createObjectURL(new Blob([script], { type: "text/javascript" })), options);
            made = this;
        }
    };
    window.toWorker = (message) => made.postMessage(message);
}
// In the worker: a message of the test's own, not the page's, is taken by the
// hook alone.
function ownMessages(event, take) {
    if (event.data && event.data.toHook) {
        take(event.data);
        event.stopImmediatePropagation();
    }
}

// A browser whose storage has room for no listing larger than `room` bytes (null:
// room enough). The page's worker gathers a listing into a Blob with
// Response.blob(); here that call stores the stream's chunks itself and, past
// the room, cancels the stream and fails as Chromium does when it cannot store
// a Blob, with a TypeError saying "Failed to fetch". toWorker({ toHook: true,
// room }) changes the room, while the worker is idle.
function storageWithRoom(room) {
    addEventListener("message", (event) => ownMessages(event, (data) => { room = data.room; }));
    const store = Response.prototype.blob;
    Response.prototype.blob = async function () {
        if (room === null) return store.call(this);
        const reader = this.body.getReader();
        const parts = [];
        let stored = 0;
        for (;;) {
            const { done, value } = await reader.read();
            if (done) return new Blob(parts);
            stored += value.byteLength;
            if (stored > room) {
                await reader.cancel();
                throw new TypeError("Failed to fetch");
            }
            parts.push(value.slice());  // the page's chunk is good only until the next
        }
    };
}

// Where the worker's work can be held up for as long as a test needs: toWorker({
// toHook: true, hold: true }) holds every write into a file and every listing
// or zip that is to be gathered into a Blob, until { hold: false }; { fullDisk:
// true } has each file that is then opened fail to close, as when the disk has
// filled up, and { fullDisk: "pipe" } too, in the other words that Chromium
// then has; { holdReads: true } holds every read of a file's block, so that a
// conversion under way stops where it is, until { holdReads: false }; { stop:
// true } stops the worker with an error of its own.
function heldWork() {
    let gate = Promise.resolve();
    let release = () => {};
    let readGate = Promise.resolve();
    let releaseReads = () => {};
    let fullDisk = false;
    addEventListener("message", (event) => ownMessages(event, (data) => {
        if (data.stop) setTimeout(() => { throw new Error("no converter here"); });
        if (data.hold === true) gate = new Promise((resolve) => { release = resolve; });
        if (data.hold === false) release();
        if (data.holdReads === true) readGate = new Promise((resolve) => { releaseReads = resolve; });
        if (data.holdReads === false) releaseReads();
        if ("fullDisk" in data) fullDisk = data.fullDisk;
    }));
    const read = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = async function () {
        await readGate;
        return read.call(this);
    };
    const store = Response.prototype.blob;
    Response.prototype.blob = async function () {
        await gate;
        return store.call(this);
    };
    const create = self.FileSystemFileHandle?.prototype.createWritable;
    if (!create) return;
    FileSystemFileHandle.prototype.createWritable = async function (...options) {
        const writable = await create.apply(this, options);
        const write = writable.write.bind(writable);
        writable.write = async (data) => {
            await gate;
            return write(data);
        };
        if (fullDisk === true) {
            writable.close = async () => { throw new DOMException("no room left", "QuotaExceededError"); };
        } else if (fullDisk === "pipe") {
            writable.close = async () => { throw new TypeError("Failed to write data to data pipe"); };
        }
        return writable;
    };
}
const withHook = (inWorker, arg = null) => (p) =>
    p.evaluateOnNewDocument(hookWorker, String(ownMessages), String(inWorker), arg);
const toHook = (page, message) => page.evaluate((m) => window.toWorker({ toHook: true, ...m }), message);

const server = await serve(resolve(pageFile));
const url = origin === "http" ? server.url : pathToFileURL(resolve(pageFile)).href;
const browser = await launch(puppeteer, 900, browserName, downloads);
const download = await downloader(browser, downloads, browserName);

// Everything each page asks for, and what it complains about.
const requests = [];
const complaints = [];
async function open(setUp) {
    const page = await browser.newPage();
    page.on("request", (request) => requests.push(request.url()));
    page.on("console", (message) => {
        if (message.type() === "error" || message.type() === "warn") complaints.push(message.text());
    });
    page.on("pageerror", (error) => complaints.push(String(error)));
    // Whatever the policy would refuse is reported, so that a page which only
    // works because something failed quietly fails here.
    await page.evaluateOnNewDocument(() => {
        document.addEventListener("securitypolicyviolation", (event) =>
            console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`));
    });
    if (setUp) await setUp(page);
    await page.goto(url, { waitUntil: "load" });
    return page;
}

async function choose(page, paths) {
    const before = await page.$$eval("#results li", (items) => items.length);
    const chooser = await page.$('input[type="file"]');
    expect(await chooser.evaluate((input) => input.multiple), "the file chooser takes one file");
    await chooser.uploadFile(...paths);
    await settle(page, before + paths.length);
}

async function settle(page, count, timeout = 120000) {
    await page.waitForFunction((n) => {
        const items = [...document.querySelectorAll("#results li")];
        return items.length === n &&
               items.every((item) => !["waiting", "converting"].includes(item.dataset.state));
    }, { timeout }, count).catch(async (error) => {
        const states = await page.$$eval("#results li", (items) => items.map((item) =>
            `${item.querySelector("h2").textContent}: ${item.dataset.state} ` +
            `${item.querySelector("progress")?.value ?? ""}`));
        throw new Error(`${error.message}; the files: ${states.join(", ")}`);
    });
}

// axe-core's checks of WCAG 2.2 A and AA, in the light colour scheme and the dark.
const axeSource = readFileSync(join(dirname(process.argv[1]), "node_modules", "axe-core", "axe.min.js"), "utf8");
async function accessible(page, state) {
    if (!await page.evaluate(() => typeof window.axe === "object")) await page.evaluate(axeSource);
    for (const scheme of ["light", "dark"]) {
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
        const violations = await page.evaluate(async () => {
            const tags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
            const { violations: found } = await window.axe.run(document, { runOnly: { type: "tag", values: tags } });
            return found.map((v) => `${v.id} (${v.nodes.map((node) => node.target.join(" ")).join(", ")})`);
        });
        console.log(`# axe-core, ${state}, ${scheme}: ${violations.length} violations`);
        expect(violations.length === 0, `${state}, ${scheme}: ${violations.join("; ")}`);
    }
    await page.emulateMediaFeatures([]);
}

const items = (page) => page.$$("#results li");
const stateOf = (page, k) => page.$$eval("#results li", (all, at) => all[at].dataset.state, k);

async function lineEnd(page) {
    return page.$eval('input[name="line-end"]:checked', (button) => button.value);
}

// Checks each shown listing against the program's, downloading it: the files
// chosen, shown from item `first` on (by default the last ones).
async function compare(page, chosen, end, first) {
    const items = await page.$$("#results li");
    const shown = items.slice(first ?? items.length - chosen.length);
    for (const [k, input] of chosen.entries()) {
        const item = shown[k];
        const facts = await item.evaluate((li) => ({
            state: li.dataset.state, lineEnd: li.dataset.lineEnd, size: li.dataset.size,
            lines: li.dataset.lines, title: li.querySelector("h2").textContent,
            text: li.querySelector(".facts").textContent, preview: li.querySelector("pre")?.textContent,
            download: li.querySelector("a[download]")?.getAttribute("download") }));
        const what = `${JSON.stringify(input.name)} with ${end}`;
        expect(facts.state === "done", `${what}: ${facts.state}`);
        expect(facts.lineEnd === end, `${what}: converted with ${facts.lineEnd}`);
        const lines = input.lf.toString("utf8").split("\n").slice(0, -1);
        expect(facts.size === String(input.bytes.length) && facts.lines === String(lines.length),
               `${what}: size ${facts.size} and ${facts.lines} lines shown`);
        const count = new Intl.NumberFormat().format(lines.length);
        expect(facts.text.includes(`${count} line`), `${what}: "${facts.text}" lacks the lines`);
        expect(facts.title === (input.shown ?? input.name), `${what}: titled ${facts.title}`);
        expect(facts.preview === lines.slice(0, 8).join("\n"), `${what}: first lines ${facts.preview}`);
        expect(facts.download === input.download, `${what}: offered as ${facts.download}`);
        const link = await item.$("a[download]");
        const saved = await download(() => link.evaluate((a) => a.click())).catch((error) => {
            throw new Error(`${what}: ${error.message}`);
        });
        expect(saved.name === input.download, `${what}: saved as ${saved.name}`);
        const href = await link.evaluate((a) => a.href);
        expect(href.startsWith("blob:"), `${what}: a link to ${href}`);
        sameBytes(readFileSync(saved.path), input[end], what);
    }
}

// Download all, and the zip unpacked: its folder and its names, sorted. The
// page starts the zip's download itself once it is made. Headless Chromium
// drops a download now and then (see browser.mjs), so there the zip is taken
// from the link left behind, which can be clicked again.
async function downloadZip(page) {
    let saved;
    if (chromium) {
        await page.click("#zip-all");
        await page.waitForFunction(() => document.getElementById("zip").dataset.state !== "converting",
                                   { timeout: 300000 });
        const link = await page.$("#zip a[download]");
        expect(link, `no zip: ${await page.$eval("#zip", (zip) => zip.textContent)}`);
        saved = await download(() => link.evaluate((a) => a.click()));
    } else {
        saved = await download(() => page.click("#zip-all"));
    }
    expect(saved.name === "z80db-listings.zip", `saved as ${saved.name}`);
    const unzipped = join(work, "unzipped");
    rmSync(unzipped, { recursive: true, force: true });
    const zip = `${saved.path}.zip`;  // unzip wants the extension
    renameSync(saved.path, zip);
    const utf8 = { env: { ...process.env, LC_ALL: "C.UTF-8" } };  // for unzip's names
    execFileSync("unzip", ["-q", "-d", unzipped, zip], utf8);
    const listed = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8", ...utf8 }).split("\n").filter(Boolean);
    rmSync(zip);
    return { folder: unzipped, listed: listed.sort() };
}

try {
    const page = await open();

    await check("the page names no server and forbids connections", async () => {
        const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]',
                                        (meta) => meta.content);
        expect(policy.includes("default-src 'none'") && policy.includes("connect-src 'none'"),
               `policy ${policy}`);
        expect(!policy.includes("unsafe-inline") && !/script-src[^;]*'unsafe-eval'/.test(policy),
               `policy ${policy}`);
    });

    await check("line feeds are preset on Linux", async () => {
        expect(await lineEnd(page) === "lf", `preset ${await lineEnd(page)}`);
    });

    await check("several files at once, with line feeds, as the program writes them", async () => {
        await choose(page, inputs.map((input) => input.path));
        await page.screenshot({ path: join(dirname(resolve(pageFile)), `page-${origin}-${browserName}.png`),
                                fullPage: true });
        const said = await page.$eval("#status", (region) => region.textContent);
        expect(/ is ready \(/.test(said), `the status region says "${said}"`);
        await compare(page, inputs, "lf");
    });

    await check("choosing CR LF converts every file again, as the program writes them", async () => {
        await page.click('input[name="line-end"][value="crlf"]');
        await page.waitForFunction(() => [...document.querySelectorAll("#results li")]
            .every((item) => item.dataset.lineEnd === "crlf"));
        await settle(page, inputs.length);
        await compare(page, inputs, "crlf");
    });

    await check("download all: one zip of every listing, as the program writes them", async () => {
        if (spawnSync("unzip", ["-v"]).error) return "no unzip (apt-get install unzip)";
        const unzipped = await downloadZip(page);
        const names = inputs.map((input) => input.download);
        expect(JSON.stringify(unzipped.listed) === JSON.stringify([...names].sort()),
               `the zip holds ${unzipped.listed}`);
        for (const input of inputs) {
            sameBytes(readFileSync(join(unzipped.folder, input.download)), input.crlf, `${input.download} in the zip`);
        }
    });

    if (chromium) await check("Save… and Save all write each listing straight into its file", async () => {
        // The pickers answer with files of the page's own private storage, which
        // are written through the same writable streams as the user's files.
        const usable = await page.evaluate(async () => {
            try {
                await navigator.storage.getDirectory();
            } catch {
                return false;
            }
            const root = () => navigator.storage.getDirectory();
            // Each file chosen starts anew, so that one left by an earlier check is never taken for it.
            window.showSaveFilePicker = async ({ suggestedName }) => {
                await (await root()).removeEntry(suggestedName).catch(() => {});
                return (await root()).getFileHandle(suggestedName, { create: true });
            };
            window.showDirectoryPicker = async () => (await root()).getDirectoryHandle("all", { create: true });
            return true;
        });
        if (!usable) return `no private storage for pages from ${origin} (Save… is tried from http)`;
        const savedHash = (name, folderName) => page.evaluate(async (file, sub) => {
            let where = await navigator.storage.getDirectory();
            if (sub) where = await where.getDirectoryHandle(sub);
            const bytes = await (await (await where.getFileHandle(file)).getFile()).arrayBuffer();
            const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
            return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
        }, name, folderName);
        const shown = await items(page);
        for (const name of ["blocks.bin", "empty.bin", "random.bin"]) {
            const k = inputs.findIndex((input) => input.name === name);
            const button = await shown[k].$("button::-p-text(Save…)");
            await button.click();
            await page.waitForFunction((at) => /^Saved as/.test(
                document.querySelectorAll("#results li")[at].querySelector(".saving")?.textContent ?? ""),
                { timeout: 120000 }, k);
            expect(await savedHash(inputs[k].download) === sha256(inputs[k].crlf), `${name} saved otherwise`);
        }
        await page.click("#save-all");
        const allSaved = `Saved ${inputs.length} listings into all`;
        await page.waitForFunction((words) => document.getElementById("status").textContent === words,
                                   { timeout: 120000 }, allSaved);
        for (const input of inputs) {
            expect(await savedHash(input.download, "all") === sha256(input.crlf), `${input.download} saved otherwise`);
        }
    });

    await check("a file that cannot be read is reported, the others converted", async () => {
        if (!chromium) return "Firefox's driver cannot choose a folder";
        const readable = inputs.filter((input) => input.name === "nine.bin");
        const before = await page.$$eval("#results li", (items) => items.length);
        const chooser = await page.$('input[type="file"]');
        await chooser.uploadFile(join(folder, "a folder"), readable[0].path);
        await settle(page, before + 2);
        const failed = await page.$$eval("#results li", (items) => {
            const item = items[items.length - 2];
            return { state: item.dataset.state, links: item.querySelectorAll("a").length,
                     message: item.querySelector(".error")?.textContent,
                     alert: item.querySelector(".error")?.getAttribute("role") === "alert" };
        });
        expect(failed.state === "failed" && failed.links === 0 &&
               /^a folder could not be read, so it has no listing: /.test(failed.message) &&
               failed.alert, `the folder shows ${JSON.stringify(failed)}`);
        // Told apart from the first file of the same name.
        await compare(page, [{ ...readable[0], shown: "nine.bin (2)", download: "nine-2.z80" }], "crlf");
        await compare(page, inputs, "crlf", 0);  // the earlier files are still there
    });

    await check("a listing the browser cannot store is told in plain words and announced, Save… offered " +
                "where the browser has it and, once it has saved the listing, the failure gone; the other " +
                "files converted; the listing converted again into the zip, where it fits; a zip that " +
                "cannot be stored told too; and Retry converts it once there is room",
                async () => {
        const big = inputs.find((input) => input.name === "blocks.bin");
        const small = inputs.filter((input) => ["random.bin", "seven"].includes(input.name));
        const tight = await open(withHook(storageWithRoom, 8e6));
        try {
            const end = await lineEnd(tight);
            await choose(tight, [big, ...small].map((input) => input.path));
            const failed = await tight.$eval("#results li", (item) => ({
                state: item.dataset.state, links: item.querySelectorAll("a").length,
                message: item.querySelector(".error")?.textContent,
                alert: item.querySelector(".error")?.getAttribute("role") === "alert",
                buttons: [...item.querySelectorAll("button")].map((button) => button.textContent) }));
            const shown = JSON.stringify(failed);
            expect(failed.state === "failed" && failed.links === 0, `the listing too large to store: ${shown}`);
            expect(failed.alert, `not announced as an alert: ${shown}`);
            const words = /^The browser could not store the listing of blocks\.bin \(about ([\d.]+) MB\): its storage is full(.*)$/
                .exec(failed.message ?? "");
            expect(words, `the page says "${failed.message}"`);
            const megabytes = big[end].length / 1e6;
            expect(Math.abs(Number(words[1]) - megabytes) < megabytes / 10,
                   `about ${words[1]} MB said of a listing of ${megabytes.toFixed(1)} MB`);
            // Save… writes a listing without the browser storing it, where it can.
            if (chromium) {
                expect(words[2] === ". Save… writes it straight into a file instead." &&
                       JSON.stringify(failed.buttons) === JSON.stringify(["Save…", "Retry", "Remove"]),
                       `Save… not pointed to: ${shown}`);
            } else {
                expect(words[2] === "." && JSON.stringify(failed.buttons) === JSON.stringify(["Retry", "Remove"]),
                       `${shown}, in a browser without Save…`);
            }
            await compare(tight, small, end, 1);
            if (chromium) {
                const saved = await tight.evaluate(async (name) => {
                    try {
                        await navigator.storage.getDirectory();
                    } catch {
                        return null;  // no private storage for pages from disk
                    }
                    window.showSaveFilePicker = async ({ suggestedName }) => {
                        const root = await navigator.storage.getDirectory();
                        await root.removeEntry(suggestedName).catch(() => {});  // not one left before
                        return root.getFileHandle(suggestedName, { create: true });
                    };
                    document.querySelector("#results li button").click();
                    for (;;) {
                        await new Promise((resolve) => setTimeout(resolve, 100));
                        const line = document.querySelector("#results li .saving")?.textContent ?? "";
                        if (/could not/.test(line)) return line;
                        if (!/^Saved as/.test(line)) continue;
                        const file = await (await navigator.storage.getDirectory()).getFileHandle(name);
                        const bytes = await (await file.getFile()).arrayBuffer();
                        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
                        return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
                    }
                }, big.download);
                if (saved !== null) {
                    expect(saved === sha256(big[end]), `Save… wrote otherwise: ${saved}`);
                    // Saved after all: no longer shown as a failure.
                    const after = await tight.$eval("#results li", (item) => ({
                        state: item.dataset.state, error: item.querySelector(".error")?.textContent ?? null,
                        buttons: [...item.querySelectorAll("button")].map((button) => button.textContent) }));
                    expect(after.state === "saved" && after.error === null &&
                           JSON.stringify(after.buttons) === JSON.stringify(["Save…", "Remove"]),
                           `saved with Save…: ${JSON.stringify(after)}`);
                }
            }
            // The zip, where the listing that could not be stored alone fits compressed.
            await toHook(tight, { room: 30e6 });
            const unzipped = await downloadZip(tight);
            const names = [big, ...small].map((input) => input.download).sort();
            expect(JSON.stringify(unzipped.listed) === JSON.stringify(names), `the zip holds ${unzipped.listed}`);
            for (const input of [big, ...small]) {
                sameBytes(readFileSync(join(unzipped.folder, input.download)), input[end], `${input.download} in the zip`);
            }
            await toHook(tight, { room: 8e6 });
            // The zip of the others, where even that does not fit.
            await toHook(tight, { room: 1000 });
            await tight.click("#zip-all");
            await tight.waitForFunction(() => document.getElementById("zip").dataset.state !== "converting",
                                        { timeout: 120000 });
            const zip = await tight.$eval("#zip", (area) => ({
                state: area.dataset.state, links: area.querySelectorAll("a").length,
                message: area.querySelector(".error")?.textContent,
                alert: area.querySelector(".error")?.getAttribute("role") === "alert" }));
            const zipWords = "The browser could not store the zip: its storage is full" +
                             (chromium ? ". Save all writes the listings straight into a folder instead." : ".");
            expect(zip.state === "failed" && zip.links === 0 && zip.alert && zip.message === zipWords,
                   `the zip too large to store: ${JSON.stringify(zip)}`);
            await toHook(tight, { room: null });
            if (await stateOf(tight, 0) === "saved") {
                await compare(tight, small, end, 1);
                return;
            }
            await tight.click("#results li button::-p-text(Retry)");
            await settle(tight, 1 + small.length);
            await compare(tight, [big, ...small], end, 0);
        } finally {
            await tight.close();
        }
    });

    await check("files of the same name from two folders are told apart, by the number that their " +
                "listings' names have, also once one is removed and chosen again", async () => {
        const twins = ["a", "b"].map((sub) => {
            mkdirSync(join(folder, sub));
            return expected({ name: "same.bin", bytes: randomBytes(30) }, join(folder, sub));
        });
        twins[0].download = "same.z80";
        Object.assign(twins[1], { download: "same-2.z80", shown: "same.bin (2)" });
        await choose(page, twins.map((twin) => twin.path));
        await compare(page, twins, "crlf");
        // The first one's name is free again, and taken by the same file.
        const shown = await items(page);
        await (await shown[shown.length - 2].$("button::-p-text(Remove)")).click();
        await choose(page, [twins[0].path]);
        await compare(page, [twins[1], twins[0]], "crlf");
    });

    await check("line ends stepped through with the keyboard convert once, when the choice settles, " +
                "and the choice is kept for the next visit", async () => {
        const shown = (await items(page)).length;
        await page.evaluate(() => {
            window.conversions = 0;
            new MutationObserver((records) => {
                for (const record of records) if (record.target.dataset.state === "waiting") window.conversions++;
            }).observe(document.getElementById("results"),
                       { subtree: true, attributes: true, attributeFilter: ["data-state"] });
        });
        await page.focus('input[name="line-end"]:checked');
        for (const key of ["ArrowLeft", "ArrowRight", "ArrowLeft"]) await page.keyboard.press(key);
        expect(await lineEnd(page) === "lf", `the keys chose ${await lineEnd(page)}`);
        await page.waitForFunction(() => [...document.querySelectorAll("#results li")]
            .every((item) => item.dataset.lineEnd === "lf"));
        await settle(page, shown);
        const conversions = await page.evaluate(() => window.conversions);
        expect(conversions === shown, `${conversions} conversions of ${shown} files`);
        await compare(page, inputs, "lf", 0);
        await page.click('input[name="line-end"][value="crlf"]');
        const again = await open();
        expect(await lineEnd(again) === "crlf", `the next visit starts with ${await lineEnd(again)}`);
        await again.close();
    });

    await check("the keyboard's place: kept by Download all, taken by the next file's first control on Remove; " +
                "the preview is a named region", async () => {
        const keys = await open();
        try {
            const two = inputs.filter((input) => ["seven", "nine.bin"].includes(input.name));
            await choose(keys, two.map((input) => input.path));
            await keys.focus("#zip-all");
            await keys.keyboard.press(" ");  // the Space bar
            await keys.waitForFunction(() => document.getElementById("zip").dataset.state === "done",
                                       { timeout: 120000 });
            const after = await keys.evaluate(() => document.activeElement.id || document.activeElement.tagName);
            expect(after === "zip-all", `after Download all, the keyboard is at ${after}`);
            const preview = await keys.$eval("#results li pre", (pre) => ({
                role: pre.getAttribute("role"), label: pre.getAttribute("aria-label") }));
            expect(preview.role === "region" && preview.label === "The first lines of seven.z80",
                   `the preview: ${JSON.stringify(preview)}`);
            await keys.click("#results li button::-p-text(Remove)");
            const focused = await keys.evaluate(() => {
                const at = document.activeElement;
                return { tag: at.tagName, text: at.textContent, first: at === document.querySelector(
                    "#results li .item-actions").firstElementChild };
            });
            expect(focused.first && focused.tag === "A" && focused.text === "Download nine.z80",
                   `after Remove, the keyboard is at ${JSON.stringify(focused)}`);
        } finally {
            await keys.close();
        }
    });

    await check("Download all names the files it leaves out, and says when there is nothing to zip", async () => {
        const p = await open();
        try {
            mkdirSync(join(folder, "lost"));
            const lost = expected({ name: "lost.bin", bytes: randomBytes(16) }, join(folder, "lost"));
            await choose(p, [lost.path]);
            rmSync(lost.path);
            const end = await lineEnd(p);
            await p.click(`input[name="line-end"][value="${end === "lf" ? "crlf" : "lf"}"]`);
            await p.waitForFunction(() => document.querySelector("#results li").dataset.state === "failed",
                                    { timeout: 120000 });
            await p.click("#zip-all");
            const said = () => p.evaluate(() => [document.getElementById("zip").textContent,
                                                 document.getElementById("status").textContent]);
            const nothing = await said();
            expect(JSON.stringify(nothing) === JSON.stringify(["There is nothing to zip: no file has a listing.",
                                                               "There is nothing to zip: no file has a listing"]),
                   `only a file without a listing: ${JSON.stringify(nothing)}`);
            await choose(p, [inputs.find((input) => input.name === "seven").path]);
            await p.click("#zip-all");
            await p.waitForFunction(() => document.getElementById("zip").dataset.state === "done",
                                    { timeout: 120000 });
            const [area, status] = await said();
            expect(status === "z80db-listings.zip is ready, without lost.bin, which has no listing" &&
                   / \(without lost\.bin, which has no listing\)$/.test(area),
                   `a zip without a file: "${area}", "${status}"`);
            await p.click(`input[name="line-end"][value="${end}"]`);  // as the next pages expect
        } finally {
            await p.close();
        }
    });

    await check("a hundred files chosen at once are taken in a few at a time, and a listing's URL is made " +
                "only when its download is wanted", async () => {
        const many = Array.from({ length: 100 }, (unused, k) => ({ name: `many-${k}.bin`, download: `many-${k}.z80`,
                                                                   bytes: randomBytes((k * 37) % 300) }));
        mkdirSync(join(folder, "many"));
        many.forEach((input, k) => {
            if ([0, 57, 99].includes(k)) expected(input, join(folder, "many"));
            else writeFileSync(join(folder, "many", input.name), input.bytes);
        });
        const p = await open((page) => page.evaluateOnNewDocument(() => {
            // The jobs handed to the page's worker, in runs of those handed over
            // in one go (before the page's script next lets go of the thread,
            // when a microtask runs), and the object URLs made.
            window.posts = [];
            window.urlsMade = 0;
            let inRun = false;
            const post = Worker.prototype.postMessage;
            Worker.prototype.postMessage = function (message, ...rest) {
                if (message?.type === "listing") {
                    if (!inRun) {
                        inRun = true;
                        window.posts.push(0);
                        queueMicrotask(() => { inRun = false; });
                    }
                    window.posts[window.posts.length - 1]++;
                }
                return post.call(this, message, ...rest);
            };
            const make = URL.createObjectURL;
            URL.createObjectURL = (blob) => {
                if (blob.type !== "text/javascript") window.urlsMade++;  // but the worker's script
                return make(blob);
            };
            window.longTasks = [];
            if (PerformanceObserver.supportedEntryTypes.includes("longtask")) {
                new PerformanceObserver((list) => {
                    for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
                }).observe({ type: "longtask" });
            }
        }));
        try {
            await choose(p, many.map((input) => join(folder, "many", input.name)));
            const seen = await p.evaluate(() => ({ posts: window.posts, urls: window.urlsMade,
                                                   longTasks: window.longTasks }));
            // Not a failure: the driver's own setting of the chooser's files is in the first task, and
            // on a busy machine a short task can last longer than 50 ms.
            if (chromium) {
                console.log(`# 100 files: ${seen.longTasks.length} long tasks on the page's main thread, the ` +
                            `longest ${Math.max(0, ...seen.longTasks).toFixed(0)} ms`);
            }
            const posted = seen.posts.reduce((sum, run) => sum + run, 0);
            expect(posted === many.length && Math.max(...seen.posts) < many.length,
                   `the jobs handed to the worker, in runs of ${seen.posts.join(", ")}`);
            const states = await p.$$eval("#results li", (all) => all.map((item) => item.dataset.state));
            expect(states.every((state) => state === "done"), `the files: ${states}`);
            expect(seen.urls === 0, `${seen.urls} URLs made before any download was wanted`);
            const picked = many.filter((input) => input.lf);
            for (const input of picked) await compare(p, [input], await lineEnd(p), many.indexOf(input));
            const urls = await p.evaluate(() => window.urlsMade);
            expect(urls === picked.length, `${urls} URLs made for ${picked.length} downloads`);
        } finally {
            await p.close();
        }
    });

    await check("a dropped folder is refused, whatever size the browser gives it, and again on Retry", async () => {
        const p = await open();
        try {
            await p.evaluate(() => {
                // A drop as browsers make it of an empty folder: a File of no
                // bytes, whose entry says it is a folder.
                const file = new File([], "emptydir");
                const drop = new Event("drop", { bubbles: true, cancelable: true });
                Object.defineProperty(drop, "dataTransfer", { value: {
                    files: [file],
                    items: [{ kind: "file", getAsFile: () => file,
                              webkitGetAsEntry: () => ({ isDirectory: true, isFile: false, name: "emptydir" }) }],
                } });
                document.getElementById("drop").dispatchEvent(drop);
            });
            for (const round of ["dropped", "retried"]) {
                await settle(p, 1);
                const shown = await p.$eval("#results li", (item) => ({
                    state: item.dataset.state, links: item.querySelectorAll("a").length,
                    error: item.querySelector(".error")?.textContent }));
                expect(shown.state === "failed" && shown.links === 0 &&
                       shown.error === "emptydir could not be read, so it has no listing: it is a folder.",
                       `${round}: ${JSON.stringify(shown)}`);
                await p.click("#results li button::-p-text(Retry)");
            }
        } finally {
            await p.close();
        }
    });

    await check("a file is titled with its listing's number only beside a file of its own name", async () => {
        const p = await open();
        try {
            mkdirSync(join(folder, "ball"));
            const balls = ["ball.bin", "ball.dat"].map((name) =>
                expected({ name, bytes: randomBytes(10) }, join(folder, "ball")));
            await choose(p, balls.map((ball) => ball.path));
            const shown = await p.$$eval("#results li", (all) => all.map((item) =>
                `${item.querySelector("h2").textContent} ${item.querySelector("a[download]").download}`));
            expect(JSON.stringify(shown) === JSON.stringify(["ball.bin ball.z80", "ball.dat ball-2.z80"]),
                   `shown: ${shown}`);
        } finally {
            await p.close();
        }
    });

    await check("cancelled files stay cancelled when the line end is switched; files waiting when the " +
                "converter stops say that no listing was made", async () => {
        const before = complaints.length;
        const p = await open(withHook(heldWork));
        try {
            const two = ["seven", "nine.bin"].map((name) => inputs.find((input) => input.name === name));
            await toHook(p, { hold: true });
            await (await p.$('input[type="file"]')).uploadFile(...two.map((input) => input.path));
            await p.waitForSelector("#results li button::-p-text(Cancel)");
            await p.click("#results li button::-p-text(Cancel)");
            await toHook(p, { hold: false });
            await settle(p, 2);
            const end = await lineEnd(p);
            const other = end === "lf" ? "crlf" : "lf";
            await p.click(`input[name="line-end"][value="${other}"]`);
            await p.waitForFunction((e) => document.querySelectorAll("#results li")[1].dataset.lineEnd === e,
                                    {}, other);
            await settle(p, 2);
            expect(await stateOf(p, 0) === "stopped", `the cancelled file, line ends switched: ${await stateOf(p, 0)}`);
            await p.click(`input[name="line-end"][value="${end}"]`);  // as the next pages expect
            await p.click("#clear");

            await toHook(p, { hold: true });
            await (await p.$('input[type="file"]')).uploadFile(...two.map((input) => input.path));
            await p.waitForFunction(() => document.querySelectorAll("#results li").length === 2);
            await toHook(p, { stop: true });
            await settle(p, 2);
            const errors = await p.$$eval("#results li", (all) => all.map((item) => item.querySelector(".error")
                ?.textContent ?? item.dataset.state));
            for (const [k, error] of errors.entries()) {
                expect(new RegExp(`^No listing was made of ${two[k].name.replace(".", "\\.")}: the converter ` +
                                  "stopped \\(.*no converter here.*\\); reload").test(error),
                       `a file waiting when the converter stopped: "${error}"`);
            }
        } finally {
            await p.close();
        }
        // The worker's error is the test's own.
        const own = complaints.splice(before).filter((text) => !text.includes("no converter here"));
        expect(own.length === 0, `the page reports ${own.join(" | ")}`);
    });

    await check("the page cannot reach a server even if it tried", async () => {
        const tries = await page.evaluate(async (probe) => {
            const outcome = (promise) => promise.then(() => "reached", () => "refused");
            const image = new Promise((resolve, reject) => {
                const img = new Image();
                img.onload = resolve;
                img.onerror = reject;
                img.src = `${probe}/image`;
            });
            return Promise.all([outcome(fetch(`${probe}/fetch`)), outcome(image)]);
        }, server.origin);
        expect(tries.every((result) => result === "refused"), `tries: ${tries}`);
        expect(!server.requests.some((request) => / \/(fetch|image)$/.test(request)),
               `the server saw ${server.requests}`);
        // The two refusals were reported; they are not the page's own.
        complaints.splice(0, complaints.length,
                          ...complaints.filter((text) => !/(fetch|image)|Content Security Policy/.test(text)));
    });
    await page.close();

    if (chromium) await check("CR LF is preset on Windows, and used from the start", async () => {
        const windows = await open(async (p) => {
            await p.evaluateOnNewDocument(() => localStorage.removeItem("z80db.line-end"));
            const session = await p.createCDPSession();
            await session.send("Emulation.setUserAgentOverride", {
                userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", platform: "Win32",
                userAgentMetadata: { platform: "Windows", platformVersion: "10.0.0",
                                     architecture: "x86", model: "", mobile: false } });
        });
        expect(await lineEnd(windows) === "crlf", `preset ${await lineEnd(windows)}`);
        const some = inputs.filter((input) => ["seven", "all-bytes.bin"].includes(input.name));
        await choose(windows, some.map((input) => input.path));
        await compare(windows, some, "crlf");
        await windows.close();
    });

    if (chromium && origin === "file") await check("64 MiB: the page's main thread is never held long; " +
            "cancel, convert again; axe-core finds nothing in any state", async () => {
        const big = expected({ name: "big.bin", bytes: randomBytes(64 << 20) });
        const watched = await open(async (p) => {
            await withHook(heldWork)(p);
            await p.evaluateOnNewDocument(() => {
                window.longTasks = [];
                new PerformanceObserver((list) => {
                    for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
                }).observe({ type: "longtask", buffered: true });
            });
        });
        await accessible(watched, "empty");
        await (await watched.$('input[type="file"]')).uploadFile(big.path);
        // Stopped where it is, so that it is still converting while it is looked at.
        await watched.waitForFunction(() => document.querySelector("#results progress")?.value > 0,
                                      { timeout: 120000 });
        await toHook(watched, { holdReads: true });
        await accessible(watched, "converting");
        await watched.click("#results li button::-p-text(Cancel)");
        await toHook(watched, { holdReads: false });
        expect(await stateOf(watched, 0) === "stopped", `cancelled: ${await stateOf(watched, 0)}`);
        // The observer sees a task of the page's that is long, so that none seen
        // below means none there.
        const seen = await watched.evaluate(async () => {
            setTimeout(() => {
                const until = performance.now() + 120;
                while (performance.now() < until) { /* busy */ }
            });
            for (let wait = 0; wait < 20; wait++) {
                await new Promise((resolve) => setTimeout(resolve, 100));
                if (window.longTasks.some((ms) => ms >= 100)) return true;
            }
            return false;
        });
        expect(seen, "the long-task observer missed a task of 120 ms");
        await watched.evaluate(() => { window.longTasks = []; });
        const started = Date.now();
        await watched.click("#results li button::-p-text(Convert)");
        await settle(watched, 1, 300000);
        const seconds = (Date.now() - started) / 1000;
        const longTasks = await watched.evaluate(() => window.longTasks);
        const longest = Math.max(0, ...longTasks);
        // Told, never judged: how long a task lasts depends on the machine and
        // how busy it is, so a time decides nothing here.
        console.log(`# 64 MiB in ${seconds.toFixed(1)} s; ${longTasks.length} long tasks on the page's ` +
                    `main thread, the longest ${longest.toFixed(0)} ms`);
        await accessible(watched, "converted");
        const link = await watched.$("#results li a[download]");
        const saved = await download(() => link.evaluate((a) => a.click()));
        expect(sha256(readFileSync(saved.path)) === sha256(big.lf), "64 MiB: the listing differs");
        rmSync(saved.path);
        const chooser = await watched.$('input[type="file"]');
        await chooser.uploadFile(join(folder, "a folder"));
        await settle(watched, 2);
        expect(await stateOf(watched, 1) === "failed", `a folder: ${await stateOf(watched, 1)}`);
        await accessible(watched, "failed");
        await watched.click("#results li:nth-child(2) button::-p-text(Remove)");
        expect((await items(watched)).length === 1, "a file removed is still shown");
        await watched.click("#clear");
        expect((await items(watched)).length === 0, "cleared files are still shown");
        await watched.close();
    });

    // The page's private storage stands in for the files and folders that the
    // pickers would give (see Save… above); window.picked counts the files picked.
    const pickPrivately = (p) => p.evaluate(async () => {
        try {
            await navigator.storage.getDirectory();
        } catch {
            return false;
        }
        window.picked = 0;
        window.showSaveFilePicker = async ({ suggestedName }) => {
            window.picked++;
            const root = await navigator.storage.getDirectory();
            await root.removeEntry(suggestedName).catch(() => {});  // not one left before
            return root.getFileHandle(suggestedName, { create: true });
        };
        return true;
    });
    // A file of the private storage, in its folder `sub` if given: its size and
    // hash, or null where there is none.
    const stored = (p, name, sub) => p.evaluate(async (file, sub) => {
        try {
            let where = await navigator.storage.getDirectory();
            if (sub) where = await where.getDirectoryHandle(sub);
            const bytes = await (await (await where.getFileHandle(file)).getFile()).arrayBuffer();
            const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
            return { size: bytes.byteLength, hash: [...digest].map((b) => b.toString(16).padStart(2, "0")).join("") };
        } catch (error) {
            if (error.name === "NotFoundError") return null;
            throw error;
        }
    }, name, sub);

    if (chromium) await check("a save goes on, and its line with it, while its file is converted again; " +
                              "Save… of a file being saved is refused; a disk that fills up is told; " +
                              "Save all goes on past files removed while they wait or are being saved",
                              async () => {
        const held = await open(withHook(heldWork));
        try {
            if (!await pickPrivately(held)) return `no private storage for pages from ${origin} (tried from http)`;
            const [first, second, third] = ["random.bin", "seven", "one.bin"]
                .map((name) => inputs.find((input) => input.name === name));
            const end = await lineEnd(held);
            const other = end === "lf" ? "crlf" : "lf";
            const lineOf = (k) => held.$$eval("#results li", (all, at) =>
                all[at].querySelector(".saving")?.textContent ?? "", k);
            const lineIs = (k, pattern) => held.waitForFunction((at, source) => new RegExp(source).test(
                document.querySelectorAll("#results li")[at].querySelector(".saving")?.textContent ?? ""),
                { timeout: 120000 }, k, pattern.source);
            await choose(held, [first.path]);
            await toHook(held, { hold: true });
            await held.click("#results li button::-p-text(Save…)");
            await lineIs(0, /^Saving as random\.z80/);
            await held.click("#results li button::-p-text(Save…)");
            const said = await held.$eval("#status", (region) => region.textContent);
            const picked = await held.evaluate(() => window.picked);
            expect(/^random\.bin is being saved already/.test(said) && picked === 1,
                   `Save… again while saving: "${said}", ${picked} files picked`);
            // Converted again, with the other line ends, behind the save.
            await held.click(`input[name="line-end"][value="${other}"]`);
            await held.waitForFunction((e) => document.querySelector("#results li").dataset.lineEnd === e, {}, other);
            expect(/^Saving as random\.z80/.test(await lineOf(0)), `the save, converting again: "${await lineOf(0)}"`);
            await toHook(held, { hold: false });
            await settle(held, 1);
            expect(/^Saved as random\.z80/.test(await lineOf(0)), `the save, converted again: "${await lineOf(0)}"`);
            expect((await stored(held, first.download))?.hash === sha256(first[end]), "random.bin saved otherwise");

            await toHook(held, { fullDisk: true });
            await held.click("#results li button::-p-text(Save…)");
            await lineIs(0, /could not be written/);
            expect(await lineOf(0) === "random.z80 could not be written: the disk is full.",
                   `a full disk: "${await lineOf(0)}"`);
            // Chromium's other words for a full disk are not shown either.
            // The line still tells the last failure: the save is held until it
            // is seen to start, so that the next failure read is its own.
            await toHook(held, { fullDisk: "pipe", hold: true });
            await held.click("#results li button::-p-text(Save…)");
            await lineIs(0, /^Saving as random\.z80/);
            await toHook(held, { hold: false });
            await lineIs(0, /could not be written/);
            expect(await lineOf(0) === "random.z80 could not be written: the disk is full.",
                   `a full disk, in Chromium's other words: "${await lineOf(0)}"`);
            await toHook(held, { fullDisk: false });

            // Save all, into a folder whose making of third's file removes
            // third from the list, and first removed while it is being saved.
            await choose(held, [second.path, third.path]);
            await held.evaluate(async (title, removed) => {
                const folder = await (await navigator.storage.getDirectory())
                    .getDirectoryHandle("some", { create: true });
                window.showDirectoryPicker = async () => ({
                    name: "some",
                    async getFileHandle(name, options) {
                        const handle = await folder.getFileHandle(name, options);
                        if (name === removed) {
                            [...document.querySelectorAll("#results li")]
                                .find((li) => li.querySelector("h2").textContent === title)
                                .querySelector('button[aria-label^="Remove"]').click();
                        }
                        return handle;
                    },
                });
            }, third.name, third.download);
            await toHook(held, { hold: true });
            await held.click("#save-all");
            await lineIs(0, /^Saving as random\.z80/);
            await held.click("#results li button::-p-text(Remove)");
            await toHook(held, { hold: false });
            // Neither of the files removed meanwhile counts.
            await held.waitForFunction(() => document.getElementById("status").textContent ===
                                             "Saved 1 listing into some", { timeout: 120000 });
            const titles = await held.$$eval("#results li h2", (all) => all.map((h2) => h2.textContent));
            expect(JSON.stringify(titles) === JSON.stringify([second.name]), `shown after Save all: ${titles}`);
            expect((await stored(held, second.download, "some"))?.hash === sha256(second[other]),
                   `${second.download} saved otherwise`);
            for (const input of [first, third]) {
                const left = await stored(held, input.download, "some");
                expect(!left || left.size === 0, `${input.download} removed, yet saved: ${JSON.stringify(left)}`);
            }
            // Save all on a full disk says that nothing was saved.
            await toHook(held, { fullDisk: true });
            await held.click("#save-all");
            await held.waitForFunction(() => /^Saved 0/.test(document.getElementById("status").textContent),
                                       { timeout: 120000 });
            const none = await held.$eval("#status", (region) => region.textContent);
            expect(none === "Saved 0 of 1 listing into some; 1 was not saved", `Save all, the disk full: "${none}"`);
            await toHook(held, { fullDisk: false });
            await held.click(`input[name="line-end"][value="${end}"]`);  // as the next pages expect
            await held.waitForFunction((e) => document.querySelector("#results li").dataset.lineEnd === e, {}, end);
        } finally {
            await held.close();
        }
    });

    await check("Clear all during a zip ends it, with nothing left to download; a zip that cannot read a file " +
                "names it", async () => {
        const held = await open(withHook(heldWork));
        try {
            const some = inputs.filter((input) => ["random.bin", "seven"].includes(input.name));
            await choose(held, some.map((input) => input.path));
            await toHook(held, { hold: true });
            await held.click("#zip-all");
            await held.click("#clear");
            await toHook(held, { hold: false });
            // The worker does one job after another: once a file chosen now is
            // converted, the zip has ended one way or another.
            await choose(held, [some[1].path]);
            const zip = await held.$eval("#zip", (area) => ({
                text: area.textContent, links: area.querySelectorAll("a").length, state: area.dataset.state ?? null,
                busy: document.getElementById("zip-all").getAttribute("aria-disabled") }));
            expect(zip.text === "" && zip.links === 0 && zip.state === null && zip.busy === null,
                   `after Clear all: ${JSON.stringify(zip)}`);

            mkdirSync(join(folder, "gone"));
            const gone = expected({ name: "gone.bin", bytes: randomBytes(40) }, join(folder, "gone"));
            await choose(held, [gone.path]);
            rmSync(gone.path);
            await held.click("#zip-all");
            await held.waitForFunction(() => document.getElementById("zip").dataset.state !== "converting",
                                       { timeout: 120000 });
            const message = await held.$eval("#zip", (area) => area.textContent);
            expect(message === "gone.bin could not be put in the zip: it is a folder, or it was moved, changed " +
                               "or removed after it was chosen.", `a file gone from the disk: "${message}"`);
        } finally {
            await held.close();
        }
    });

    await check("without its converter, every file says so, and Retry and Remove still work", async () => {
        const before = complaints.length;
        const ways = {
            "cannot be made": () => {
                window.Worker = class { constructor() { throw new Error("no converter here"); } };
            },
            "has stopped": () => {
                const Real = window.Worker;
                window.Worker = class extends Real {
                    constructor(url, options) {
                        const script = "throw new Error('no converter here');";
                        super(URL.createObjectURL(new Blob([script], { type: "text/javascript" })), options);
                        this.addEventListener("error", () => { window.converterStopped = true; });
                    }
                };
            },
        };
        const words = {
            "cannot be made": /^No listing was made of seven: this browser cannot run the converter\.$/,
            "has stopped": /^No listing was made of seven: the converter stopped \(.*no converter here.*\); reload the page to start it again\.$/,
        };
        for (const [how, setUp] of Object.entries(ways)) {
            const without = await open((p) => p.evaluateOnNewDocument(setUp));
            try {
                // Files chosen after the converter has gone, as well as before.
                if (how === "has stopped") await without.waitForFunction(() => window.converterStopped);
                await choose(without, [inputs.find((input) => input.name === "seven").path]);
                const shown = () => without.$eval("#results li", (item) => ({
                    state: item.dataset.state, message: item.querySelector(".error")?.textContent }));
                const first = await shown();
                expect(first.state === "failed" && words[how].test(first.message),
                       `a converter that ${how}: ${JSON.stringify(first)}`);
                await without.click("#results li button::-p-text(Retry)");
                await settle(without, 1);
                const again = await shown();
                expect(JSON.stringify(again) === JSON.stringify(first),
                       `retried, where the converter ${how}: ${JSON.stringify(again)}`);
                await without.click("#results li button::-p-text(Remove)");
                expect((await items(without)).length === 0, "a file removed is still shown");
            } finally {
                await without.close();
            }
        }
        // The worker's error is the test's own.
        const own = complaints.splice(before).filter((text) => !text.includes("no converter here"));
        expect(own.length === 0, `the page reports ${own.join(" | ")}`);
    });

    await check("no request leaves the page, and it reports nothing wrong", async () => {
        const probes = new RegExp(`^${server.origin}/(fetch|image)$`);  // the test's own, above
        const own = requests.filter((request) => request !== url && !/^(blob|data):/.test(request) &&
                                                 !probes.test(request));
        expect(own.length === 0, `requests: ${own.join(", ")}`);
        const served = server.requests.filter((request) => !/ \/(fetch|image)$/.test(request));
        const expected = origin === "http" ? [`GET ${new URL(url).pathname}`] : [];
        expect(served.every((request) => expected.includes(request)), `the server saw ${served}`);
        // Firefox reports the refusals of the probes above later, here.
        const probed = complaints.filter((text) => !text.includes(`${server.origin}/fetch`) &&
                                                   !text.includes(`${server.origin}/image`));
        expect(probed.length === 0, `the console shows ${probed.join(" | ")}`);
    });
} finally {
    await browser.close();
    await server.close();
    rmSync(work, { recursive: true, force: true });
}

finish();
