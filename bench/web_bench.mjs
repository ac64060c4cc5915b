// The page against the program on the same input: converts FILE in headless
// Chromium and with the program, RUNS times each in alternation, and prints the
// medians and their ratio. The page's time runs from the file chooser's change
// event to the listing's download being ready (read, formatted, gathered into a
// Blob), measured in the page; the program's is its whole run, to a
// file beside the input.
//
//   node web_bench.mjs PAGE Z80DB FILE RUNS
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { launch, loadPuppeteer } from "../tests/web/browser.mjs";

const [pageFile, z80db, input, runs = "5"] = process.argv.slice(2);
const puppeteer = await loadPuppeteer();
if (!puppeteer) {
    console.error("web_bench.mjs: no puppeteer-core: run 'npm ci' in tests/web");
    process.exit(1);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const output = join(dirname(resolve(input)), "bench-out.z80");

const browser = await launch(puppeteer, 1800);
const page = await browser.newPage();
// Times each conversion from the change event to its item's state "done".
await page.evaluateOnNewDocument(() => {
    window.conversionTimes = [];
    let started = 0;
    document.addEventListener("change", (event) => {
        if (event.target.type === "file") started = performance.now();
    }, true);
    new MutationObserver(() => {
        const item = document.querySelector("#results li");
        if (item && item.dataset.state !== "converting" && started) {
            window.conversionTimes.push({ state: item.dataset.state, ms: performance.now() - started });
            started = 0;
        }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
});

async function inBrowser() {
    await page.goto(pathToFileURL(resolve(pageFile)).href);  // anew: frees the last listing
    await (await page.$('input[type="file"]')).uploadFile(resolve(input));
    await page.waitForFunction(() => window.conversionTimes.length > 0, { timeout: 600000 });
    const [{ state, ms }] = await page.evaluate(() => window.conversionTimes);
    if (state !== "done") throw new Error(`the page: ${state}`);
    return ms / 1000;
}

function native() {
    const start = process.hrtime.bigint();
    execFileSync(resolve(z80db), [resolve(input), output]);
    return Number(process.hrtime.bigint() - start) / 1e9;
}

try {
    await inBrowser();  // warm-up, each
    native();
    const browserTimes = [];
    const nativeTimes = [];
    for (let run = 0; run < Number(runs); run++) {
        nativeTimes.push(native());
        browserTimes.push(await inBrowser());
    }
    const page = median(browserTimes);
    const program = median(nativeTimes);
    console.log(`page    ${(page * 1e3).toFixed(0)} ms (runs: ${browserTimes.map((t) => (t * 1e3).toFixed(0)).join(" ")})`);
    console.log(`program ${(program * 1e3).toFixed(0)} ms (runs: ${nativeTimes.map((t) => (t * 1e3).toFixed(0)).join(" ")})`);
    console.log(`ratio   ${(page / program).toFixed(2)}x the program's time (target at most 3x)`);
} finally {
    await browser.close();
    rmSync(output, { force: true });
}
