// A file's bytes, a block at a time.
//
// A worker reads the File itself where it can. Some browsers let a worker made
// from a blob: URL read no File at all (WebKit, for a page opened from disk:
// every read fails there as unreadable, while the page itself reads the same
// File). So where the worker's read fails, it asks the page, which reads the
// block on its own thread and hands the bytes over, moved rather than copied.
// Only when the page cannot read the block either has the file become
// unreadable. Once the page has read a block that the worker could not, the
// worker asks the page from then on. Which way works is found by trying, not
// by the browser's name.
import { blockSize } from "../shared.js";
import { Told } from "./errors.js";

let askPage = false;
const asked = new Map();  // request number -> its answer's taker
let lastRequest = 0;

// The page's answer to a request: the block's bytes, or none where the page
// could not read them either.
export function takeBlock({ request, buffer }) {
    asked.get(request)?.(buffer ?? null);
    asked.delete(request);
}

// The page answers every request, whatever has become of the job meanwhile.
function fromPage(source, at, end) {
    const request = ++lastRequest;
    return new Promise((resolve) => {
        asked.set(request, resolve);
        self.postMessage({ id: source.job, type: "read", request, file: source.file, at, end });
    });
}

// The block of `file` from byte `at` on; `source` says which job and which of
// its files it is, for the page. The browser's own words for a failed read
// ("not found") say little to people. (A block is read whole rather than
// through its stream: Chromium's stream of a file, read while a listing is
// being gathered, now and then stops for good.)
export async function readBlock(file, source, at) {
    const block = file.slice(at, at + blockSize);
    let buffer = askPage ? null : await block.arrayBuffer().catch(() => null);
    if (buffer === null) {
        buffer = await fromPage(source, at, at + block.size);
        if (buffer === null) throw new Told("it is a folder, or it was moved, changed or removed after it was chosen");
        askPage = true;
    }
    if (buffer.byteLength !== block.size) throw new Told("the file is shorter than it was");
    return new Uint8Array(buffer);
}
