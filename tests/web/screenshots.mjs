// The pictures of the page in docs/page.md, in the light colour scheme and the dark:
// samples/ball.bin and two more files converted, one of them a second file of
// the same name, in headless Chromium.
//
//   node screenshots.mjs PAGE OUT-FOLDER [WIDTH]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { launch, loadPuppeteer } from "./browser.mjs";

const [pageFile, out, width = "760"] = process.argv.slice(2);
const root = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const puppeteer = await loadPuppeteer();
const work = mkdtempSync(join(tmpdir(), "z80db-screenshots-"));
const files = [join(root, "samples", "ball.bin")];
for (const [name, size] of [["title screen.scr", 6912], ["sprites/ball.bin", 48]]) {
    const path = join(work, name);
    mkdirSync(dirname(path), { recursive: true });
    // Bytes that look like data rather than noise, the same each time.
    writeFileSync(path, Buffer.from(Array.from({ length: size }, (_, k) => (k * 37 + (k >> 3)) & 0xff)));
    files.push(path);
}
const browser = await launch(puppeteer);
try {
    const page = await browser.newPage();
    await page.setViewport({ width: Number(width), height: 600 });
    await page.evaluateOnNewDocument(() => localStorage.removeItem("z80db.line-end"));
    await page.goto(pathToFileURL(resolve(pageFile)).href);
    await (await page.$('input[type="file"]')).uploadFile(...files);
    await page.waitForFunction((n) => {
        const items = [...document.querySelectorAll("#results li")];
        return items.length === n && items.every((item) => item.dataset.state === "done");
    }, {}, files.length);
    for (const scheme of ["light", "dark"]) {
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
        await page.screenshot({ path: join(out, `page-${scheme}.png`), fullPage: true });
    }
} finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
}
