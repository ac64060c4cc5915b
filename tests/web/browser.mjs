// Headless Chromium for the page's tests and benchmark: Debian's chromium, run by
// puppeteer-core (which brings no browser of its own), in a profile of its own
// that is removed afterwards, with nothing started that talks to the network.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// Exit status that CTest counts as skipped.
export const skipped = 77;

// puppeteer-core, or null when `npm ci` has not been run in this folder.
export async function loadPuppeteer() {
    try {
        return (await import("puppeteer-core")).default;
    } catch {
        return null;
    }
}

// Starts the browser. A signal (a test run's timeout, Ctrl+C) ends it and this
// process with it, and so does a run that takes longer than `limit` seconds, so
// that no browser is left behind and no run waits for ever.
export async function launch(puppeteer, limit = 900) {
    const profile = mkdtempSync(join(tmpdir(), "z80db-chromium-"));
    // The page may start downloads from a script, one after another, without
    // the browser asking whether to allow them.
    mkdirSync(join(profile, "Default"));
    writeFileSync(join(profile, "Default", "Preferences"), JSON.stringify({
        profile: { default_content_setting_values: { automatic_downloads: 1 } } }));
    const browser = await puppeteer.launch({
        executablePath: chromiumPath,
        headless: true,
        userDataDir: profile,
        handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
        // --no-sandbox: Chromium's sandbox refuses to run as root, as in CI.
        args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    const end = (status, why) => {
        console.log(why);
        browser.process()?.kill("SIGKILL");
        rmSync(profile, { recursive: true, force: true });
        process.exit(status);
    };
    const signals = { SIGINT: 130, SIGTERM: 143, SIGHUP: 129 };
    const handlers = Object.entries(signals).map(([signal, status]) => {
        const handler = () => end(status, `stopped by ${signal}`);
        process.on(signal, handler);
        return [signal, handler];
    });
    const watchdog = setTimeout(() => end(1, `FAILED: not done after ${limit} seconds`), limit * 1000);
    const close = browser.close.bind(browser);
    browser.close = async () => {
        clearTimeout(watchdog);
        for (const [signal, handler] of handlers) process.off(signal, handler);
        await close();
        rmSync(profile, { recursive: true, force: true });
    };
    return browser;
}

// Serves one file on 127.0.0.1 at /NAME, and records every request made to it.
export async function serve(file) {
    const requests = [];
    const body = await readFile(file);
    const path = `/${basename(file)}`;
    const server = createServer((request, response) => {
        requests.push(`${request.method} ${request.url}`);
        if (request.method === "GET" && request.url === path) {
            response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
            response.end(body);
        } else {
            response.writeHead(404);
            response.end();
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;
    return {
        origin,
        url: origin + path,
        requests,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}

// Downloads through the browser into a folder, each file named by the
// download's id; download(click) runs click, which should start one download,
// and gives its suggested name and the path of the finished file.
//
// Headless Chromium now and then drops a download started right after another
// one has finished (one in eleven or so, when they follow each other at once),
// so a click that has started nothing after a few seconds is made again, up to
// three times.
export async function downloader(browser, folder) {
    const session = await browser.target().createCDPSession();
    await session.send("Browser.setDownloadBehavior",
                       { behavior: "allowAndName", downloadPath: folder, eventsEnabled: true });
    const clickUntilBegun = async (click) => {
        let started;
        const begun = new Promise((resolve) => { started = resolve; });
        session.on("Browser.downloadWillBegin", started);
        try {
            for (let attempt = 0; attempt < 3; attempt++) {
                await click();
                let timer;
                const waited = new Promise((resolve) => { timer = setTimeout(resolve, 5000, null); });
                const event = await Promise.race([begun, waited]);
                clearTimeout(timer);
                if (event) return event;
            }
            throw new Error("three clicks started no download");
        } finally {
            session.off("Browser.downloadWillBegin", started);
        }
    };
    return async (click) => {
        const { guid, suggestedFilename } = await clickUntilBegun(click);
        await new Promise((resolve, reject) => {
            const progress = (event) => {
                if (event.guid !== guid || event.state === "inProgress") return;
                session.off("Browser.downloadProgress", progress);
                if (event.state === "completed") resolve();
                else reject(new Error(`download of ${suggestedFilename} ${event.state}`));
            };
            session.on("Browser.downloadProgress", progress);
        });
        return { name: suggestedFilename, path: join(folder, guid) };
    };
}
