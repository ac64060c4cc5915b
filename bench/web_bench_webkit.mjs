// The page against WebKit's own floor and against the program, on the same
// input, in WebKitGTK's MiniBrowser (tests/web/webkit.mjs): RUNS rounds, each
// of them, in turn,
//
//   program               the program's whole run, to a file beside the input;
//   page, Blob, 127.0.0.1 the page's conversion, served from 127.0.0.1, from
//                         the file chooser's change event to the listing's
//                         download being ready (read, formatted, gathered into
//                         a Blob), measured in the page;
//   page, Blob, disk      the same, the page opened from disk (file://), where
//                         WebKit lets the page read the file's blocks only on
//                         its main thread;
//   floor, Blob, stream   the same browser merely storing a Blob of the
//                         listing's size from bytes already made, in a worker
//                         made from a blob: URL as the page's is: one
//                         Response of a stream fed chunks of the page's size;
//   floor, Blob, pieces   the same, from 1 MiB pieces, each a Blob, then one
//                         Blob of them all.
//
// The floor is the faster of the two. WebKit has no Save… (no file pickers for
// pages) and reports no long tasks, so how long the page's main thread is held
// during each conversion is seen by a timer of the page's set again and again
// every 5 ms: the turns more than 50 ms apart are told, per run, not judged.
// Prints the medians and their ratios.
//
//   node web_bench_webkit.mjs PAGE Z80DB FILE RUNS
//
// Needs WebKitWebDriver, MiniBrowser and Xvfb (apt-get install webkit2gtk-driver
// xvfb).
import { rmSync, statSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { serve } from "../tests/web/browser.mjs";
import { launchWebKit, webkitMissing } from "../tests/web/webkit.mjs";
import { printRatios, printTimes, program } from "./web_bench_common.mjs";

const [pageFile, z80db, input, runs = "5"] = process.argv.slice(2);
const missing = webkitMissing();
if (missing) {
    console.error(`web_bench_webkit.mjs: ${missing}`);
    process.exit(1);
}

const { output, run: native } = program(z80db, input);
const server = await serve(resolve(pageFile));
const origins = { "127.0.0.1": server.url, disk: pathToFileURL(resolve(pageFile)).href };
const browser = await launchWebKit(3600);
console.log(`WebKitGTK ${browser.version}`);

let listingSize = 0;

// The page anew (which frees the last listing), made to time its next
// conversion and to watch its main thread; then the input chosen in its file
// chooser. Gives the seconds and the gaps between the timer's turns over 50 ms
// that began before the conversion ended.
async function pageBlob(url) {
    await browser.goto(url);
    await browser.run(() => {
        window.conversion = null;
        window.held = [];
        let started = 0;
        document.addEventListener("change", (event) => {
            if (event.target.type === "file") started = performance.now();
        }, true);
        new MutationObserver(() => {
            const item = document.querySelector("#results li");
            if (item && !["waiting", "converting"].includes(item.dataset.state) && started && !window.conversion) {
                window.conversion = { state: item.dataset.state, start: started, end: performance.now() };
            }
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
        let last = performance.now();
        const tick = () => {
            const now = performance.now();
            if (now - last > 50) window.held.push({ from: last, ms: now - last });
            last = now;
            window.ticking = setTimeout(tick, 5);
        };
        tick();
    });
    await browser.choose('input[type="file"]', [resolve(input)]);
    await browser.waitFor(() => window.conversion !== null, 600000);
    await new Promise((done) => setTimeout(done, 300));  // the timer's turn right after it
    const { conversion, held } = await browser.run(() => {
        clearTimeout(window.ticking);
        return { conversion: window.conversion, held: window.held };
    });
    if (conversion.state !== "done") throw new Error(`the page: ${conversion.state}`);
    return { seconds: (conversion.end - conversion.start) / 1000,
             held: held.filter((gap) => gap.from < conversion.end).map((gap) => gap.ms) };
}

// The worker of the floor: told the size and the way, it makes its bytes of
// listing-like text, says it is ready, and on the word gathers the Blob and
// hands it to the page, as the page's worker hands over its listing.
function floorWorker() {
    const line = new TextEncoder().encode("\tdb\t#a0,#b1,#c2,#d3,#e4,#f5,#a6,#b7\n");
    let size = 0;
    let way = "";
    let chunk = null;
    onmessage = async ({ data }) => {
        if (data.size !== undefined) {
            ({ size, way } = data);
            // The text of one 4 MiB block of input, as the page hands it over,
            // or a piece of 1 MiB.
            chunk = new Uint8Array(way === "stream" ? Math.ceil((4 << 20) / 8) * line.length : 1 << 20);
            for (let at = 0; at + line.length <= chunk.length; at += line.length) chunk.set(line, at);
            postMessage("ready");
            return;
        }
        let left = size;
        const next = () => {
            const bytes = chunk.subarray(0, Math.min(left, chunk.length));
            left -= bytes.length;
            return bytes;
        };
        let blob;
        if (way === "stream") {
            const stream = new ReadableStream({
                pull(controller) {
                    controller.enqueue(next());
                    if (left === 0) controller.close();
                },
            }, { highWaterMark: 0 });
            blob = await new Response(stream).blob();
        } else {
            const pieces = [];
            while (left > 0) pieces.push(new Blob([next()]));
            blob = new Blob(pieces);
        }
        postMessage(blob);
    };
}

// Seconds from the word to the worker until the page holds the Blob.
async function floor(way) {
    await browser.goto(origins["127.0.0.1"]);  // anew: frees the last Blob
    const ms = await browser.runAsync(async (source, size, way) => {
        const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
        const worker = new Worker(url);
        const answer = () => new Promise((done, fail) => {
            worker.onmessage = ({ data }) => done(data);
            worker.onerror = (event) => fail(new Error(`the worker: ${event.message}`));
        });
        worker.postMessage({ size, way });
        await answer();
        const start = performance.now();
        worker.postMessage("go");
        const blob = await answer();
        const time = performance.now() - start;
        worker.terminate();
        URL.revokeObjectURL(url);
        if (blob.size !== size) throw new Error(`a Blob of ${blob.size} bytes`);
        return time;
    }, `(${floorWorker})();`, listingSize, way);
    return ms / 1000;
}

try {
    native();  // warm-up, each
    listingSize = statSync(output).size;
    await pageBlob(origins["127.0.0.1"]);
    const times = { program: [], "page, Blob, 127.0.0.1": [], "page, Blob, disk": [],
                    "floor, Blob, stream": [], "floor, Blob, pieces": [] };
    const held = { "127.0.0.1": [], disk: [] };
    for (let run = 0; run < Number(runs); run++) {
        times.program.push(native());
        for (const [origin, url] of Object.entries(origins)) {
            const { seconds, held: gaps } = await pageBlob(url);
            times[`page, Blob, ${origin}`].push(seconds);
            held[origin].push(gaps);
        }
        times["floor, Blob, stream"].push(await floor("stream"));
        times["floor, Blob, pieces"].push(await floor("pieces"));
    }
    const m = printTimes(times);
    const floorWay = m["floor, Blob, stream"] <= m["floor, Blob, pieces"] ? "stream" : "pieces";
    const floorBlob = m[`floor, Blob, ${floorWay}`];
    console.log(`floor, Blob: ${floorWay}, the faster`);
    console.log(`listing     ${listingSize} bytes`);
    console.log("the page's main thread held over 50 ms while converting (times, the longest), per run:");
    for (const [origin, perRun] of Object.entries(held)) {
        console.log(`  ${origin.padEnd(10)} ` + perRun.map((gaps) =>
            `${gaps.length}${gaps.length ? ` (${Math.max(...gaps).toFixed(0)} ms)` : ""}`).join(", "));
    }
    printRatios([
        ["page / floor, Blob, 127.0.0.1", m["page, Blob, 127.0.0.1"], floorBlob, "target at most 1.3x"],
        ["page / floor, Blob, disk", m["page, Blob, disk"], floorBlob, "target at most 1.3x"],
        ["page / program, 127.0.0.1", m["page, Blob, 127.0.0.1"], m.program, "for information"],
        ["page / program, disk", m["page, Blob, disk"], m.program, "for information"],
    ]);
} finally {
    await browser.close();
    await server.close();
    rmSync(output, { force: true });
}
