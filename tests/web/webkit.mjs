// WebKit for the page's tests and benchmark: Debian's WebKitGTK MiniBrowser,
// driven through WebKitWebDriver (webkit2gtk-driver) over plain WebDriver
// calls, in an X server of its own (Xvfb, from xvfb), with a home of its own
// that is removed afterwards; downloads land in its Downloads folder.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const webkitDriverPath = process.env.WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
export const xvfbPath = process.env.XVFB || "/usr/bin/Xvfb";

// MiniBrowser, which WebKitGTK keeps in its library folder (webkit2gtk-4.1 or
// 4.0, under the machine's multiarch folder); null where there is none.
export function miniBrowserPath() {
    if (process.env.MINIBROWSER) return process.env.MINIBROWSER;
    const folders = readdirSync("/usr/lib").map((name) => join("/usr/lib", name));
    for (const version of ["4.1", "4.0"]) {
        for (const folder of folders) {
            const found = join(folder, `webkit2gtk-${version}`, "MiniBrowser");
            if (existsSync(found)) return found;
        }
    }
    return null;
}

// What is missing to run WebKit here, or null.
export function webkitMissing() {
    if (!existsSync(webkitDriverPath)) return `no ${webkitDriverPath} (apt-get install webkit2gtk-driver)`;
    if (!miniBrowserPath()) return "no MiniBrowser (apt-get install webkit2gtk-driver)";
    if (!existsSync(xvfbPath)) return `no ${xvfbPath} (apt-get install xvfb)`;
    return null;
}

const freePort = () => new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
        const { port } = server.address();
        server.close(() => resolve(port));
    });
});
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));


// Starts Xvfb, the driver and a MiniBrowser session. A signal (a test run's
// timeout, Ctrl+C) ends them and this process with them, and so does a run that
// takes longer than `limit` seconds.
export async function launchWebKit(limit = 900) {
    const home = mkdtempSync(join(tmpdir(), "z80db-webkit-"));
    const downloads = join(home, "Downloads");
    mkdirSync(downloads);
    mkdirSync(join(home, ".config"));
    writeFileSync(join(home, ".config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    const children = [];
    const end = () => {
        for (const child of children.reverse()) child.kill("SIGKILL");
        rmSync(home, { recursive: true, force: true });
    };
    // Xvfb picks a free display itself and says which on the descriptor given.
    const xvfb = spawn(xvfbPath, ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                       { stdio: ["ignore", "ignore", "inherit", "pipe"] });
    children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
        let said = "";
        xvfb.stdio[3].on("data", (data) => {
            said += data;
            if (said.includes("\n")) resolve(`:${said.trim()}`);
        });
        xvfb.on("exit", (status) => reject(new Error(`Xvfb ended (${status})`)));
    }).catch((error) => { end(); throw error; });
    const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: join(home, ".config"),
                  XDG_CACHE_HOME: join(home, ".cache"), XDG_DATA_HOME: join(home, ".local", "share") };
    // The driver's port: a free one, tried again where another took it meanwhile.
    let base = null;
    for (let attempt = 0; attempt < 5 && !base; attempt++) {
        const port = await freePort();
        const driver = spawn(webkitDriverPath, [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] });
        children.push(driver);
        for (let wait = 0; wait < 100 && driver.exitCode === null; wait++) {
            const ready = await fetch(`http://127.0.0.1:${port}/status`).then((r) => r.ok, () => false);
            if (ready) {
                base = `http://127.0.0.1:${port}`;
                break;
            }
            await pause(100);
        }
    }
    if (!base) {
        end();
        throw new Error("WebKitWebDriver did not start");
    }
    async function call(method, path, body) {
        const response = await fetch(base + path, {
            method, headers: { "Content-Type": "application/json" },
            body: body === undefined ? undefined : JSON.stringify(body) });
        const { value } = await response.json();
        if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${value?.error}: ${value?.message}`);
        return value;
    }
    const session = await call("POST", "/session", { capabilities: { alwaysMatch: {
        browserName: "MiniBrowser",
        "webkitgtk:browserOptions": { binary: miniBrowserPath(), args: ["--automation"] },
    } } }).catch((error) => { end(); throw error; });
    const at = `/session/${session.sessionId}`;
    await call("POST", `${at}/timeouts`, { script: 600000 });

    const signals = { SIGINT: 130, SIGTERM: 143, SIGHUP: 129 };
    const handlers = Object.entries(signals).map(([signal, status]) => {
        const handler = () => { console.log(`stopped by ${signal}`); end(); process.exit(status); };
        process.on(signal, handler);
        return [signal, handler];
    });
    const watchdog = setTimeout(() => {
        console.log(`FAILED: not done after ${limit} seconds`);
        end();
        process.exit(1);
    }, limit * 1000);

    // A function's source and its arguments, run in the page: `run` gives its
    // value, `runAsync` waits for the promise it gives (for at most 300 s,
    // node's own limit on a request's answer: longer waits poll with waitFor).
    const script = (fn, args) => ({ script: `return (${fn}).apply(null, arguments);`, args });
    const browser = {
        version: session.capabilities.browserVersion,
        downloads,
        goto: (url) => call("POST", `${at}/url`, { url }),
        run: (fn, ...args) => call("POST", `${at}/execute/sync`, script(fn, args)),
        runAsync: (fn, ...args) => call("POST", `${at}/execute/async`, {
            script: `const done = arguments[arguments.length - 1];
                     Promise.resolve((${fn}).apply(null, [...arguments].slice(0, -1)))
                         .then((value) => done({ value }), (error) => done({ error: String(error && error.stack || error) }));`,
            args }).then((answer) => {
            if (answer.error) throw new Error(answer.error);
            return answer.value;
        }),
        // Chooses files in the page's file chooser, as a person would.
        async choose(selector, paths) {
            const found = await call("POST", `${at}/element`, { using: "css selector", value: selector });
            await call("POST", `${at}/element/${Object.values(found)[0]}/value`, { text: paths.join("\n") });
        },
        async click(selector) {
            const found = await call("POST", `${at}/element`, { using: "css selector", value: selector });
            await call("POST", `${at}/element/${Object.values(found)[0]}/click`, {});
        },
        // Waits until fn(...args), run in the page, is true.
        async waitFor(fn, timeoutMs, ...args) {
            const until = Date.now() + timeoutMs;
            for (;;) {
                if (await browser.run(fn, ...args)) return;
                if (Date.now() > until) throw new Error(`not so after ${timeoutMs / 1000} s: ${fn}`);
                await pause(100);
            }
        },
        screenshot: () => call("GET", `${at}/screenshot`).then((png) => Buffer.from(png, "base64")),
        async close() {
            clearTimeout(watchdog);
            for (const [signal, handler] of handlers) process.off(signal, handler);
            await call("DELETE", at).catch(() => {});
            end();
        },
    };
    return browser;
}
