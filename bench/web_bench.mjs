// The page against the browser's own floor and against the program, on the same
// input, in headless Chromium or Firefox: RUNS rounds, each of them, in turn,
//
//   program     the program's whole run, to a file beside the input;
//   page, Blob  the page's conversion, from the file chooser's change event to
//               the listing's download being ready (read, formatted, gathered
//               into a Blob), measured in the page;
//   floor, Blob the same browser merely storing a Blob of the listing's size
//               from bytes already made, streamed in chunks of the page's size;
//   page, file  Save…: the listing written straight into a file through the
//               file's writable stream, from the click to "Saved as";
//   floor, file the same bytes written through the same kind of stream.
//
// The files written are files of the page's private storage (a stand-in for
// the save picker, which a headless browser cannot show), so the page is served
// from 127.0.0.1. Prints the medians and their ratios.
//
//   node web_bench.mjs PAGE Z80DB FILE RUNS [chromium|firefox]
import { rmSync, statSync } from "node:fs";
import { resolve } from "node:path";

import { launch, loadPuppeteer, serve } from "../tests/web/browser.mjs";
import { printRatios, printTimes, program } from "./web_bench_common.mjs";

const [pageFile, z80db, input, runs = "5", browserName = "chromium"] = process.argv.slice(2);
const puppeteer = await loadPuppeteer();
if (!puppeteer) {
    console.error("web_bench.mjs: no puppeteer-core: run 'npm ci' in tests/web");
    process.exit(1);
}

const { output, run: native } = program(z80db, input);

const server = await serve(resolve(pageFile));
const browser = await launch(puppeteer, 3600, browserName);
const page = await browser.newPage();
// Times each conversion from the change event to its item's state "done", and
// hands the save picker a file of the page's private storage.
await page.evaluateOnNewDocument(() => {
    window.conversionTimes = [];
    window.longTasks = [];
    window.longTasksSeen = PerformanceObserver.supportedEntryTypes.includes("longtask");
    if (window.longTasksSeen) {
        new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
        }).observe({ type: "longtask" });
    }
    let started = 0;
    document.addEventListener("change", (event) => {
        if (event.target.type === "file") started = performance.now();
    }, true);
    new MutationObserver(() => {
        const item = document.querySelector("#results li");
        if (item && !["waiting", "converting"].includes(item.dataset.state) && started) {
            window.conversionTimes.push({ state: item.dataset.state, ms: performance.now() - started });
            started = 0;
        }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
    window.showSaveFilePicker = async ({ suggestedName }) =>
        (await navigator.storage.getDirectory()).getFileHandle(suggestedName, { create: true });
});

let listingSize = 0;
const longTasks = [];  // of each conversion, on the page's main thread

async function pageBlob() {
    await page.goto(server.url);  // anew: frees the last listing
    await page.evaluate(() => { window.longTasks = []; });
    await (await page.$('input[type="file"]')).uploadFile(resolve(input));
    await page.waitForFunction(() => window.conversionTimes.length > 0, { timeout: 600000 });
    longTasks.push(await page.evaluate(() => window.longTasks));
    const [{ state, ms }] = await page.evaluate(() => window.conversionTimes);
    if (state !== "done") throw new Error(`the page: ${state}`);
    return ms / 1000;
}

// After pageBlob, on the same page.
async function pageToFile() {
    const ms = await page.evaluate(async () => {
        const item = document.querySelector("#results li");
        const button = [...item.querySelectorAll("button")].find((b) => b.textContent === "Save…");
        const start = performance.now();
        button.click();
        const failure = await new Promise((done) => {
            new MutationObserver((records, observer) => {
                const line = item.querySelector(".saving")?.textContent ?? "";
                if (/^Saved as/.test(line) || /could not be written/.test(line)) {
                    observer.disconnect();
                    done(/^Saved as/.test(line) ? null : line);
                }
            }).observe(item, { subtree: true, childList: true, characterData: true });
        });
        if (failure) throw new Error(failure);
        const time = performance.now() - start;
        const root = await navigator.storage.getDirectory();
        for await (const name of root.keys()) await root.removeEntry(name);
        return time;
    });
    return ms / 1000;
}

// Chunks of the size the page hands over (the text of one 4 MiB block), of
// listing-like text, made before the clock starts.
async function floor(kind) {
    const ms = await page.evaluate(async (size, way) => {
        const line = new TextEncoder().encode("\tdb\t#a0,#b1,#c2,#d3,#e4,#f5,#a6,#b7\n");
        const chunk = new Uint8Array(Math.ceil((4 << 20) / 8) * line.length);
        for (let at = 0; at + line.length <= chunk.length; at += line.length) chunk.set(line, at);
        let left = size;
        const next = () => {
            const bytes = chunk.subarray(0, Math.min(left, chunk.length));
            left -= bytes.length;
            return bytes;
        };
        const start = performance.now();
        if (way === "blob") {
            const stream = new ReadableStream({
                pull(controller) {
                    controller.enqueue(next());
                    if (left === 0) controller.close();
                },
            }, { highWaterMark: 0 });
            const blob = await new Response(stream).blob();
            if (blob.size !== size) throw new Error(`a Blob of ${blob.size} bytes`);
            return performance.now() - start;
        }
        const root = await navigator.storage.getDirectory();
        const writable = await (await root.getFileHandle("floor.z80", { create: true })).createWritable();
        while (left > 0) await writable.write(next());
        await writable.close();
        const time = performance.now() - start;
        await root.removeEntry("floor.z80");
        return time;
    }, listingSize, kind);
    return ms / 1000;
}

try {
    native();  // warm-up, each
    listingSize = statSync(output).size;
    await pageBlob();
    await pageToFile();
    const times = { program: [], "page, Blob": [], "floor, Blob": [], "page, file": [], "floor, file": [] };
    for (let run = 0; run < Number(runs); run++) {
        times.program.push(native());
        times["page, Blob"].push(await pageBlob());
        times["page, file"].push(await pageToFile());
        times["floor, Blob"].push(await floor("blob"));
        times["floor, file"].push(await floor("file"));
    }
    const m = printTimes(times);
    console.log(`listing     ${listingSize} bytes`);
    const all = longTasks.slice(1).flat();  // of the timed runs
    if (await page.evaluate(() => window.longTasksSeen)) {
        console.log(`long tasks on the page's main thread while converting: ${all.length} in ${runs} runs` +
                    (all.length ? `, the longest ${Math.max(...all).toFixed(0)} ms` : ""));
    } else {
        console.log("long tasks: not reported by this browser");
    }
    printRatios([
        ["page / floor, Blob", m["page, Blob"], m["floor, Blob"], "target at most 1.3x"],
        ["page / floor, file", m["page, file"], m["floor, file"], "target at most 1.3x"],
        ["page / program, Blob", m["page, Blob"], m.program, "for information"],
        ["page / program, file", m["page, file"], m.program, "for information"],
    ]);
} finally {
    await browser.close();
    await server.close();
    rmSync(output, { force: true });
}
