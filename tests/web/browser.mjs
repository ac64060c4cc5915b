// Headless Chromium and Firefox for the page's tests and benchmark: Debian's
// chromium and firefox-esr, run by puppeteer-core (which brings no browser of its
// own; Chromium over its DevTools protocol, Firefox over WebDriver BiDi), in a
// profile of its own that is removed afterwards, with nothing started that talks
// to the network.
import { mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";

export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
export const firefoxPath = process.env.FIREFOX || "/usr/bin/firefox-esr";
export const browserPath = (name) => (name === "firefox" ? firefoxPath : chromiumPath);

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

// Starts the browser ("chromium" or "firefox"); Firefox saves downloads into
// `downloads` without asking. A signal (a test run's timeout, Ctrl+C) ends it and
// this process with it, and so does a run that takes longer than `limit`
// seconds, so that no browser is left behind and no run waits for ever.
export async function launch(puppeteer, limit = 900, name = "chromium", downloads = null) {
    const profile = mkdtempSync(join(tmpdir(), `z80db-${name}-`));
    // No limit on a single call into the page (puppeteer's own is 180 s, below
    // some of the tests' waits): the run's limit below stops a hang.
    const common = { headless: true, userDataDir: profile, protocolTimeout: 0,
                     handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false };
    let browser;
    if (name === "firefox") {
        // A home of its own too: Firefox run as root (in CI) wants one it may write.
        browser = await puppeteer.launch({
            ...common, browser: "firefox", executablePath: firefoxPath,
            env: { ...process.env, HOME: profile, MOZ_CRASHREPORTER_DISABLE: "1" },
            extraPrefsFirefox: {
                "browser.download.dir": downloads ?? join(profile, "downloads"),
                "browser.download.folderList": 2,
                "browser.download.useDownloadDir": true,
                "browser.download.always_ask_before_handling_new_types": false,
                "browser.download.start_downloads_in_tmp_dir": false,
                "browser.download.alwaysOpenPanel": false,
                "browser.download.manager.showWhenStarting": false,
                "browser.helperApps.neverAsk.saveToDisk": "text/plain,application/zip,application/octet-stream",
                "network.captive-portal-service.enabled": false,
                "app.update.enabled": false,
                "browser.safebrowsing.downloads.enabled": false,
                "browser.safebrowsing.malware.enabled": false,
                "browser.safebrowsing.phishing.enabled": false,
            },
        });
    } else {
        // The page may start downloads from a script, one after another, without
        // the browser asking whether to allow them.
        mkdirSync(join(profile, "Default"));
        writeFileSync(join(profile, "Default", "Preferences"), JSON.stringify({
            profile: { default_content_setting_values: { automatic_downloads: 1 } } }));
        browser = await puppeteer.launch({
            ...common, executablePath: chromiumPath,
            // --no-sandbox: Chromium's sandbox refuses to run as root, as in CI.
            args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync"],
        });
    }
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

// Downloads through the browser into a folder; download(click) runs click,
// which should start one download, and gives its suggested name and the path of
// the finished file. (In Firefox, the folder is the one given at launch.)
//
// Headless Chromium now and then drops a download started right after another
// one has finished (one in eleven or so, when they follow each other at once),
// so a click that has started nothing after a few seconds is made again, up to
// three times.
export async function downloader(browser, folder, name = "chromium") {
    if (name === "firefox") return folderDownloader(folder);
    const session = await browser.target().createCDPSession();
    await session.send("Browser.setDownloadBehavior",
                       { behavior: "allowAndName", downloadPath: folder, eventsEnabled: true });
    const clickUntilBegun = async (click, attempts) => {
        let started;
        const begun = new Promise((resolve) => { started = resolve; });
        session.on("Browser.downloadWillBegin", started);
        try {
            for (let attempt = 0; attempt < attempts; attempt++) {
                await click();
                let timer;
                const waited = new Promise((resolve) => {
                    timer = setTimeout(resolve, attempts > 1 ? 5000 : 300000, null);
                });
                const event = await Promise.race([begun, waited]);
                clearTimeout(timer);
                if (event) return event;
            }
            throw new Error(`${attempts} clicks started no download`);
        } finally {
            session.off("Browser.downloadWillBegin", started);
        }
    };
    // A download that has begun and then gives no sign of progress for a minute
    // is stuck (seen now and then on a busy machine): it is cancelled and the
    // click made again, up to three times in all.
    const finished = (guid) => new Promise((resolve) => {
        let timer;
        const progress = (event) => {
            if (event.guid !== guid) return;
            clearTimeout(timer);
            if (event.state === "inProgress") {
                timer = setTimeout(stalled, 60000);
                return;
            }
            session.off("Browser.downloadProgress", progress);
            resolve(event.state);
        };
        const stalled = () => {
            session.off("Browser.downloadProgress", progress);
            resolve("stalled");
        };
        timer = setTimeout(stalled, 60000);
        session.on("Browser.downloadProgress", progress);
    });
    return async (click, { attempts = 3 } = {}) => {
        for (let round = 1; ; round++) {
            const { guid, suggestedFilename } = await clickUntilBegun(click, attempts);
            const state = await finished(guid);
            if (state === "completed") return { name: suggestedFilename, path: join(folder, guid) };
            if (state !== "stalled" || round >= 3) {
                throw new Error(`download of ${suggestedFilename} ${state}`);
            }
            console.log(`# the download of ${suggestedFilename} stalled; it is made again`);
            await session.send("Browser.cancelDownload", { guid }).catch(() => {});
        }
    };
}

// Firefox and WebKit save each download under its suggested name (a second one
// of the same name would get another), going through names of their own
// meanwhile (NAME.part, a placeholder, a temporary name). A download is done
// when the folder holds one new file, no .part, and stays so for half a
// second; the file is then moved away, so that the next download of the same
// name keeps it.
export function folderDownloader(folder) {
    let taken = 0;
    const moved = join(folder, "..", `${basename(folder)}-done`);
    mkdirSync(moved, { recursive: true });
    const look = () => readdirSync(folder).map((name) => {
        try {
            return `${name}\0${statSync(join(folder, name)).size}`;
        } catch {
            return `${name}\0gone`;
        }
    }).sort().join("\n");
    return async (click) => {
        const before = new Set(readdirSync(folder));
        await click();
        const deadline = Date.now() + 300000;
        let last = "";
        let quiet = 0;
        for (;;) {
            await new Promise((resolve) => setTimeout(resolve, 100));
            const now = look();
            quiet = now === last ? quiet + 1 : 0;
            last = now;
            const names = readdirSync(folder);
            const fresh = names.filter((name) => !before.has(name));
            if (quiet >= 5 && fresh.length === 1 && !names.some((name) => name.endsWith(".part"))) {
                const path = join(moved, String(++taken));
                renameSync(join(folder, fresh[0]), path);
                return { name: fresh[0], path };
            }
            if (Date.now() > deadline) throw new Error(`no download finished; the folder holds ${names}`);
        }
    };
}
