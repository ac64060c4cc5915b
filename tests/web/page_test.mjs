// The page in headless Chromium, opened from a server on 127.0.0.1 or straight
// from disk: every listing it offers for download is compared byte for byte with
// what the program writes for the same file under the same name, and the page
// must make no request of its own. Leaves a screenshot beside the page.
//
//   node page_test.mjs PAGE Z80DB http|file
//
// Skipped (exit 77) where chromium or puppeteer-core (npm ci in this folder) is
// missing, unless Z80DB_WEB_TESTS_REQUIRED is set, as in CI.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { chromiumPath, downloader, launch, loadPuppeteer, serve, skipped } from "./browser.mjs";

const [pageFile, z80db, origin] = process.argv.slice(2);
if (!z80db || !["http", "file"].includes(origin)) {
    console.error("usage: node page_test.mjs PAGE Z80DB http|file");
    process.exit(2);
}

function cannotRun(why) {
    console.log(`${process.env.Z80DB_WEB_TESTS_REQUIRED ? "FAILED" : "SKIPPED"}: ${why}`);
    process.exit(process.env.Z80DB_WEB_TESTS_REQUIRED ? 1 : skipped);
}
if (!existsSync(chromiumPath)) cannotRun(`no browser at ${chromiumPath} (apt-get install chromium)`);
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
for (const input of inputs) {
    input.path = join(folder, input.name);
    writeFileSync(input.path, input.bytes);
    // The program run on the file by the same name, from its folder.
    execFileSync(resolve(z80db), [input.name, join(work, "expected.z80")], { cwd: folder });
    input.lf = readFileSync(join(work, "expected.z80"));
    input.crlf = Buffer.from(input.lf.toString("latin1").replace(/\n/g, "\r\n"), "latin1");
}

let failures = 0;
let passes = 0;
async function check(name, body) {
    try {
        await body();
        passes++;
        console.log(`ok - ${name}`);
    } catch (error) {
        failures++;
        console.log(`FAILED - ${name}: ${error.stack || error}`);
    }
}
function expect(condition, what) {
    if (!condition) throw new Error(what);
}
function sameBytes(got, want, what) {
    if (got.equals(want)) return;
    let at = 0;
    while (at < got.length && at < want.length && got[at] === want[at]) at++;
    throw new Error(`${what}: ${got.length} bytes where ${want.length} were expected, ` +
                    `first difference at byte ${at}: ${JSON.stringify(got.subarray(at, at + 24).toString("latin1"))} ` +
                    `instead of ${JSON.stringify(want.subarray(at, at + 24).toString("latin1"))}`);
}

const server = await serve(resolve(pageFile));
const url = origin === "http" ? server.url : pathToFileURL(resolve(pageFile)).href;
const browser = await launch(puppeteer);
const download = await downloader(browser, downloads);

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

async function settle(page, count) {
    await page.waitForFunction((n) => {
        const items = [...document.querySelectorAll("#results li")];
        return items.length === n &&
               items.every((item) => !["waiting", "converting"].includes(item.dataset.state));
    }, { timeout: 120000 }, count).catch(async (error) => {
        const states = await page.$$eval("#results li", (items) => items.map((item) =>
            `${item.querySelector("h2").textContent}: ${item.dataset.state} ` +
            `${item.querySelector("progress")?.value ?? ""}`));
        throw new Error(`${error.message}; the files: ${states.join(", ")}`);
    });
}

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
            download: li.querySelector("a[download]")?.getAttribute("download"),
            href: li.querySelector("a[download]")?.href }));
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
        expect(facts.href.startsWith("blob:"), `${what}: a link to ${facts.href}`);
        const link = await item.$("a[download]");
        const saved = await download(() => link.evaluate((a) => a.click())).catch((error) => {
            throw new Error(`${what}: ${error.message}`);
        });
        expect(saved.name === input.download, `${what}: saved as ${saved.name}`);
        sameBytes(readFileSync(saved.path), input[end], what);
    }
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
        await page.screenshot({ path: join(dirname(resolve(pageFile)), `page-${origin}.png`),
                                fullPage: true });
        await compare(page, inputs, "lf");
    });

    await check("choosing CR LF converts every file again, as the program writes them", async () => {
        await page.click('input[name="line-end"][value="crlf"]');
        await page.waitForFunction(() => [...document.querySelectorAll("#results li")]
            .every((item) => item.dataset.lineEnd === "crlf"));
        await settle(page, inputs.length);
        await compare(page, inputs, "crlf");
    });

    await check("a file that cannot be read is reported, the others converted", async () => {
        const readable = inputs.filter((input) => input.name === "nine.bin");
        const before = await page.$$eval("#results li", (items) => items.length);
        const chooser = await page.$('input[type="file"]');
        await chooser.uploadFile(join(folder, "a folder"), readable[0].path);
        await settle(page, before + 2);
        const failed = await page.$$eval("#results li", (items) => {
            const item = items[items.length - 2];
            return { state: item.dataset.state, links: item.querySelectorAll("a").length,
                     message: item.querySelector(".error")?.textContent };
        });
        expect(failed.state === "failed" && failed.links === 0 && /could not be read/.test(failed.message),
               `the folder shows ${JSON.stringify(failed)}`);
        // Told apart from the first file of the same name.
        await compare(page, [{ ...readable[0], shown: "nine.bin (2)", download: "nine-2.z80" }], "crlf");
        await compare(page, inputs, "crlf", 0);  // the earlier files are still there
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

    await check("CR LF is preset on Windows, and used from the start", async () => {
        const windows = await open(async (p) => {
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

    await check("no request leaves the page, and it reports nothing wrong", async () => {
        const probes = new RegExp(`^${server.origin}/(fetch|image)$`);  // the test's own, above
        const own = requests.filter((request) => request !== url && !request.startsWith("blob:") &&
                                                 !probes.test(request));
        expect(own.length === 0, `requests: ${own.join(", ")}`);
        const served = server.requests.filter((request) => !/ \/(fetch|image)$/.test(request));
        const expected = origin === "http" ? [`GET ${new URL(url).pathname}`] : [];
        expect(served.every((request) => expected.includes(request)), `the server saw ${served}`);
        expect(complaints.length === 0, `the console shows ${complaints.join(" | ")}`);
    });
} finally {
    await browser.close();
    await server.close();
    rmSync(work, { recursive: true, force: true });
}

console.log(`${passes} passed, ${failures} failed`);
process.exit(failures > 0 ? 1 : 0);
