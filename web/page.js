// The page's script. It runs twice: on the page, where it shows the files and
// their listings, and as the page's worker, made from this same script through
// a blob: URL, which reads each file a block at a time, has the WebAssembly core
// format the blocks, and hands the listing to the browser (a Blob for the
// download link), to a file chosen with Save… or to a zip. So the page never
// waits for the formatting. Nothing here formats text itself: the listing's
// bytes are the core's.
"use strict";
(() => {
    // Bytes read and formatted at a time. The worker holds a block or two of a
    // file and the text of two, whatever the file's size.
    const blockSize = 4 << 20;
    const previewBytes = 8192;  // enough for the header and the first lines

    if (typeof document === "undefined") worker();
    else page();

    // --- The worker -------------------------------------------------------------

    function worker() {
        const encoder = new TextEncoder();
        const cancelled = new Set();
        let jobs = Promise.resolve();  // one job at a time: they share the buffers

        class Stopped extends Error {}
        // A failure in the page's own words, as opposed to the browser's.
        class Told extends Error {}

        // The core, with one input block and room for the text of two, taken once.
        // Its bytes come with the script (see make_page.mjs).
        let core = null;
        const loadCore = () => core ??= (async () => {
            const wasmBinary = Uint8Array.from(atob(z80dbModuleBytes), (c) => c.charCodeAt(0));
            const module = await createZ80dbModule({ wasmBinary });
            const textRoom = module._z80db_max_text_size(blockSize);
            const input = module._malloc(blockSize);
            const texts = [module._malloc(textRoom), module._malloc(textRoom)];
            if (!input || !texts[0] || !texts[1]) throw new Told("no memory for the buffers");
            return { module, input, texts };
        })();

        // A file's listing, a chunk at a time: the header, the lines of each
        // block, then the final line break. take() gives the next chunk and
        // starts making the one after; a chunk is one of the core's two text
        // buffers itself, without a copy, so its bytes are good until the
        // following take().
        async function listing(file, lineEnd, id, progress) {
            const { module, input, texts } = await loadCore();
            const formatter = module._z80db_formatter_new(lineEnd === "crlf" ? 1 : 0);
            if (!formatter) throw new Told("no memory left");
            const preview = new Uint8Array(previewBytes);
            let previewLength = 0;
            let size = 0;
            let turn = 0;  // the text buffer that the next chunk goes to
            const chunk = (write) => {
                const at = texts[turn];
                turn ^= 1;
                const bytes = module.HEAPU8.subarray(at, at + write(at));
                const taken = bytes.subarray(0, previewBytes - previewLength);
                preview.set(taken, previewLength);
                previewLength += taken.length;
                size += bytes.length;
                return bytes;
            };
            // A block is read while the one before is formatted and handed over:
            // the browser's reads of a file take longer than the formatting.
            const read = (at) => {
                const block = file.slice(at, at + blockSize);
                // The browser's own words for a failed read ("not found") say
                // little to people. (A block is read whole rather than through
                // its stream: Chromium's stream of a file, read while a listing
                // is being gathered, now and then stops for good.)
                const reading = block.arrayBuffer().then((buffer) => {
                    if (buffer.byteLength !== block.size) throw new Told("the file is shorter than it was");
                    return new Uint8Array(buffer);
                }, () => {
                    throw new Told("it is a folder, or it was moved, changed or removed after it was chosen");
                });
                reading.catch(() => {});  // taken up when its turn comes
                return reading;
            };
            let reading = null;
            let position = -1;
            const next = async () => {
                if (cancelled.has(id)) throw new Stopped();
                if (position < 0) {
                    const name = encoder.encode(file.name);
                    if (name.length > blockSize) throw new Told("the file's name is too long");
                    module.HEAPU8.set(name, input);
                    position = 0;
                    if (file.size > 0) reading = read(0);
                    return { bytes: chunk((at) => module._z80db_header(input, name.length, at)) };
                }
                if (position < file.size) {
                    const bytes = await reading;
                    if (cancelled.has(id)) throw new Stopped();
                    const after = position + bytes.length;
                    reading = after < file.size ? read(after) : null;
                    module.HEAPU8.set(bytes, input);
                    position += bytes.length;
                    progress(position);
                    return { bytes: chunk((at) => module._z80db_format(formatter, input, bytes.length, at)) };
                }
                return { bytes: chunk((at) => module._z80db_finish(formatter, at)), last: true };
            };
            let ready = next();
            ready.catch(() => {});  // taken up by take()
            // (A read left unfinished by a cancel or a failure is dropped.)
            return {
                async take() {
                    const made = await ready;
                    ready = made.last ? null : next();
                    ready?.catch(() => {});
                    return made;
                },
                // The buffers are the next listing's only once no block is on its way.
                async close() {
                    if (ready) await ready.catch(() => {});
                    ready = null;
                    module._z80db_formatter_delete(formatter);
                },
                get size() { return size; },
                preview: () => preview.slice(0, previewLength),
            };
        }

        // The browser gathers a stream into a Blob (on disk when it is large);
        // each chunk's bytes are taken when it is handed over, before the next pull.
        // A failure of the stream's own, or a cancel, ends the stream as if it
        // were whole, and is told once the browser has let go of it: an errored
        // stream would come back as the browser's words for the Blob, and
        // Firefox would also write them to the console.
        async function gather(pull) {
            let failure = null;
            const source = {
                async pull(controller) {
                    try {
                        if (await pull((bytes) => controller.enqueue(bytes))) controller.close();
                    } catch (error) {
                        failure = error;
                        try {
                            controller.close();
                        } catch {
                            // already cancelled by the browser, which then fails the Blob itself
                        }
                    }
                },
            };
            let blob;
            try {
                blob = await new Response(new ReadableStream(source, { highWaterMark: 0 })).blob();
            } catch (error) {
                if (failure) throw failure;
                throw Object.assign(new Error(error.message || String(error)), { storage: true });
            }
            if (failure) throw failure;
            return blob;
        }

        async function toBlob(made) {
            return gather(async (give) => {
                const { bytes, last } = await made.take();
                give(bytes);
                return last;
            });
        }

        // Straight into the file, block by block: no Blob, no second copy.
        async function toFile(job, made) {
            const writable = await job.handle.createWritable();
            try {
                for (;;) {
                    const { bytes, last } = await made.take();
                    await writable.write(bytes);
                    if (last) break;
                }
                // The file takes the new bytes only here, so the disk may fill here too.
                await writable.close();
            } catch (error) {
                await writable.abort().catch(() => {});
                if (error instanceof Stopped || error instanceof Told) throw error;
                throw Object.assign(new Error(error.message || String(error)), {
                    disk: error.name === "QuotaExceededError" });
            }
        }

        async function convert(job, post) {
            const made = await listing(job.file, job.lineEnd, job.id,
                                       (done) => post({ type: "progress", done }));
            try {
                const blob = job.handle ? await toFile(job, made) : await toBlob(made);
                return { blob, size: made.size, preview: made.preview() };
            } finally {
                await made.close();
            }
        }

        // The zip format without its 64-bit extension counts sizes and offsets in
        // 32 bits, and 0xffffffff there means that the real number is kept in
        // that extension, which fflate does not write.
        const zipLimit = 2 ** 32 - 1;

        // A zip keeps local times from 1980 to 2107, and fflate takes them up to
        // 2099; a time outside is taken as the nearest it can keep.
        function zipTime(time) {
            const year = new Date(time).getFullYear();
            if (year > 2099) return new Date(2099, 11, 31, 23, 59, 58).getTime();
            if (!(year >= 1980)) return new Date(1980, 0, 1).getTime();
            return time;
        }

        // One zip of the listings of several files, each deflated as it is made;
        // the zip itself is gathered into a Blob as it grows. A failure that
        // comes from one of the files carries its place in job.files.
        async function zip(job, post) {
            await loadCore();  // a core that cannot load is none of the files' fault
            const total = job.files.reduce((sum, { file }) => sum + file.size, 0);
            let before = 0;  // bytes of the files before the current one
            let index = 0;
            let made = null;
            let entry = null;
            let ended = false;
            let zipped = 0;
            const out = [];
            const archive = new fflate.Zip((error, data) => {
                if (error) throw error;
                zipped += data.length;
                out.push(data);
            });
            // The next piece of the current file's entry, the entry begun first
            // where it is not yet.
            async function step() {
                if (!made) {
                    const { file, name } = job.files[index];
                    made = await listing(file, job.lineEnd, job.id,
                                         (done) => post({ type: "progress", done: before + done }));
                    entry = new fflate.ZipDeflate(name, { level: 1 });
                    entry.mtime = zipTime(file.lastModified);
                    // Made on a Unix system, an ordinary file readable by
                    // all: unzip then takes the name's UTF-8 as it is,
                    // rather than as an old DOS code page.
                    entry.os = 3;
                    entry.attrs = (0o100644 << 16) >>> 0;
                    archive.add(entry);
                }
                const { bytes, last } = await made.take();
                if (made.size >= zipLimit) {
                    throw new Told("its listing takes 4 GiB or more, more than a zip can hold; " +
                                   "save or download it by itself");
                }
                entry.push(bytes, !!last);
                if (last) {
                    await made.close();
                    made = null;
                    before += job.files[index++].file.size;
                }
            }
            try {
                return await gather(async (give) => {
                    while (out.length === 0) {
                        if (!made && index === job.files.length) {
                            archive.end();
                            ended = true;
                            break;
                        }
                        try {
                            await step();
                        } catch (error) {
                            if (!(error instanceof Stopped)) error.file = index;
                            throw error;
                        }
                    }
                    if (zipped >= zipLimit) {
                        throw new Told("it would take 4 GiB or more, more than a zip can hold; " +
                                       "save or download the listings one by one");
                    }
                    for (const data of out.splice(0)) give(data);
                    return ended;
                });
            } finally {
                if (made) await made.close();
                post({ type: "progress", done: total });
            }
        }

        async function run(job) {
            const post = (message) => self.postMessage({ id: job.id, ...message });
            try {
                if (cancelled.has(job.id)) throw new Stopped();
                const result = job.type === "zip" ? { blob: await zip(job, post) } : await convert(job, post);
                post({ type: "done", ...result });
            } catch (error) {
                if (error instanceof Stopped) post({ type: "stopped" });
                else post({ type: "failed", reason: error.message || String(error),
                            storage: !!error.storage, disk: !!error.disk, file: error.file });
            } finally {
                cancelled.delete(job.id);
            }
        }

        // Ready before the first file comes.
        loadCore().catch(() => {});  // said again to each job
        self.onmessage = ({ data }) => {
            if (data.type === "cancel") cancelled.add(data.id);
            else jobs = jobs.then(() => run(data));
        };
    }

    // --- The page ---------------------------------------------------------------

    function page() {
        const previewLines = 8;
        const zipName = "z80db-listings.zip";
        const $ = (id) => document.getElementById(id);
        const filesInput = $("files");
        const dropZone = $("drop");
        const results = $("results");
        const status = $("status");
        const actions = $("actions");
        const saveAllButton = $("save-all");
        const zipButton = $("zip-all");
        const zipArea = $("zip");
        const lineEndButtons = [...document.querySelectorAll('input[name="line-end"]')];
        const decoder = new TextDecoder();
        const numbers = new Intl.NumberFormat();
        const canSave = typeof window.showSaveFilePicker === "function";
        const canSaveAll = typeof window.showDirectoryPicker === "function";
        saveAllButton.hidden = !canSaveAll;

        // Windows' own tools expect carriage returns; everywhere else a line feed
        // ends a line, as the program does on each system. A choice made here is
        // kept for the next visit, where the browser allows it.
        const platform = (navigator.userAgentData && navigator.userAgentData.platform) ||
                         navigator.platform || "";
        const systemLineEnd = /^win/i.test(platform) ? "crlf" : "lf";
        const remembered = (() => {
            try { return localStorage.getItem("z80db.line-end"); } catch { return null; }
        })();
        const startLineEnd = ["lf", "crlf"].includes(remembered) ? remembered : systemLineEnd;
        for (const button of lineEndButtons) button.checked = button.value === startLineEnd;
        const chosenLineEnd = () => lineEndButtons.find((button) => button.checked)?.value ?? "lf";

        // The worker: this very script, from a blob: URL, which the page's
        // policy allows for workers and nothing else. Once the worker cannot be
        // made, or has stopped, every job fails at once, saying why.
        const script = document.currentScript.textContent;
        let worker = null;
        let broken = null;
        try {
            const url = URL.createObjectURL(new Blob([script], { type: "text/javascript" }));
            try {
                worker = new Worker(url);
            } finally {
                URL.revokeObjectURL(url);  // the worker has taken its script
            }
        } catch (error) {
            broken = "this browser cannot run the converter";
            status.textContent = `This browser cannot run the converter: ${error.message || error}`;
        }
        // Each job's handler hears its progress, then its end once: done,
        // failed, or stopped (at once, when the job is cancelled).
        const waiting = new Map();  // job id -> its handler of the worker's messages
        let lastJob = 0;
        function endJob(id, message) {
            const handle = waiting.get(id);
            waiting.delete(id);
            handle?.(message);
        }
        if (worker) {
            worker.onmessage = ({ data }) => {
                if (data.type === "progress") waiting.get(data.id)?.(data);
                else endJob(data.id, data);
            };
            worker.onerror = (event) => {
                event.preventDefault();
                worker.terminate();
                worker = null;
                broken = `the converter stopped (${event.message || "no reason given"}); ` +
                         "reload the page to start it again";
                for (const id of [...waiting.keys()]) endJob(id, { type: "failed", reason: broken, converter: true });
            };
        }
        function startJob(job, handle) {
            const id = ++lastJob;
            waiting.set(id, handle);
            // Told once the caller has the job's id, as the worker's answers are.
            if (worker) worker.postMessage({ ...job, id });
            else queueMicrotask(() => endJob(id, { type: "failed", reason: broken, converter: true }));
            return id;
        }
        function cancelJob(id) {
            if (!waiting.has(id)) return;
            worker?.postMessage({ type: "cancel", id });
            endJob(id, { type: "stopped" });
        }

        const count = (n, one, many) => `${numbers.format(n)} ${n === 1 ? one : many}`;
        const lineCount = (size) => 1 + Math.ceil(size / 8);
        const facts = (file) =>
            `${count(file.size, "byte", "bytes")}, ${count(lineCount(file.size), "line", "lines")}`;
        // 37 MB, as people say sizes.
        function roughly(size) {
            const units = ["bytes", "kB", "MB", "GB", "TB"];
            let unit = 0;
            while (size >= 1000 && unit < units.length - 1) { size /= 1000; unit++; }
            return `${unit === 0 ? size : size.toPrecision(size < 10 ? 2 : 3)} ${units[unit]}`;
        }

        // The name as the listing's header shows it, control characters as "?".
        const shownName = (name) => name.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, "?");

        // The name that a listing is saved under, which browsers keep as it is:
        // ball.bin -> ball.z80; a name's last extension is replaced, one without
        // an extension keeps it whole; leading dots are dropped (.profile ->
        // profile.z80), and characters that file systems refuse, or browsers
        // take out, become "_". Names already in the list get -2, -3…, and that
        // number comes back with the name (1 for none).
        const takenNames = new Set();
        function savedName(name) {
            const dot = name.lastIndexOf(".");
            let stem = (dot > 0 ? name.slice(0, dot) : name)
                .replace(/[\x00-\x1f\x7f"*/:<>?\\|]/g, "_").replace(/^[.\s]+/, "").replace(/[.\s]+$/, "");
            if (stem === "") stem = "listing";
            let candidate = `${stem}.z80`;
            let number = 1;
            while (takenNames.has(candidate.toLowerCase())) candidate = `${stem}-${++number}.z80`;
            takenNames.add(candidate.toLowerCase());
            return { saved: candidate, number };
        }

        function element(tag, className, text) {
            const made = document.createElement(tag);
            if (className) made.className = className;
            if (text !== undefined) made.textContent = text;
            return made;
        }
        function button(text, label, action) {
            const made = element("button", "", text);
            made.type = "button";
            if (label) made.setAttribute("aria-label", label);
            made.addEventListener("click", action);
            return made;
        }

        // Every file shown: the file, its item in the list, the name its listing
        // is saved under, the current job and download, the save under way (its
        // job and a promise of its end) and the line that tells of the last save.
        const entries = [];
        let announced = "";
        function announce(text) {
            // The same words twice in a row are still said twice.
            status.textContent = text === announced ? `${text}\u00a0` : text;
            announced = status.textContent;
        }

        // A file shown under the same name as another is told apart by the
        // number that its listing's name has.
        function addFiles(files) {
            for (const file of files) {
                const shown = shownName(file.name);
                const twin = entries.some((entry) => shownName(entry.file.name) === shown);
                const { saved, number } = savedName(file.name);
                const entry = { file, item: element("li"), url: null, job: 0, saving: null, saveLine: null,
                                name: saved, title: shown + (twin && number > 1 ? ` (${number})` : "") };
                results.append(entry.item);
                entries.push(entry);
                schedule(entry);
            }
            actions.hidden = entries.length === 0;
        }

        function forgetDownload(entry) {
            if (entry.url) URL.revokeObjectURL(entry.url);
            entry.url = null;
        }

        // The item's contents anew; the line of its last save, under way or
        // ended, stays under the controls.
        function fill(entry, ...parts) {
            entry.item.replaceChildren(...parts);
            if (entry.saveLine) entry.item.querySelector(".item-actions").after(entry.saveLine);
        }

        function heading(entry) {
            return element("h2", "", entry.title);
        }

        function progressBar(max, label) {
            const progress = element("progress");
            progress.max = Math.max(max, 1);
            progress.value = 0;
            progress.setAttribute("aria-label", label);
            return progress;
        }

        function removeEntry(entry) {
            cancelJob(entry.job);
            cancelJob(entry.saving?.id);
            forgetDownload(entry);
            const at = entries.indexOf(entry);
            entries.splice(at, 1);
            takenNames.delete(entry.name.toLowerCase());
            entry.item.remove();
            actions.hidden = entries.length === 0;
            // The keyboard's place goes to the next file, or back to the chooser.
            const next = entries[Math.min(at, entries.length - 1)];
            (next?.item.querySelector("button") ?? $("choose")).focus();
            announce(`${entry.title} removed`);
        }

        function controls(entry, ...buttons) {
            const box = element("div", "item-actions");
            box.append(...buttons, button("Remove", `Remove ${entry.title}`, () => removeEntry(entry)));
            return box;
        }

        function schedule(entry) {
            cancelJob(entry.job);
            forgetDownload(entry);
            const { file, item } = entry;
            const lineEnd = chosenLineEnd();
            item.dataset.state = "waiting";
            item.dataset.lineEnd = lineEnd;
            item.dataset.size = String(file.size);
            item.dataset.lines = String(lineCount(file.size));
            const progress = progressBar(file.size, `Converting ${entry.title}`);
            const state = element("p", "facts", `${facts(file)}; waiting`);
            fill(entry, heading(entry), state, progress,
                 controls(entry, button("Cancel", `Cancel ${entry.title}`, () => {
                     cancelJob(entry.job);
                     showStopped(entry);
                 })));
            entry.job = startJob({ type: "listing", file, lineEnd }, (message) => {
                if (message.type === "progress") {
                    if (item.dataset.state === "waiting") {
                        item.dataset.state = "converting";
                        state.textContent = `${facts(file)}; converting`;
                    }
                    progress.value = message.done;
                } else if (message.type === "done") {
                    showListing(entry, message);
                } else if (message.type === "failed") {
                    showFailure(entry, message);
                }
            });
        }

        function showStopped(entry) {
            entry.job = 0;
            entry.item.dataset.state = "stopped";
            fill(entry, heading(entry), element("p", "facts", `${facts(entry.file)}; cancelled`),
                 controls(entry, button("Convert", `Convert ${entry.title}`, () => schedule(entry))));
            announce(`${entry.title}: cancelled`);
        }

        function saveButton(entry) {
            return button("Save…", `Save ${entry.name}…`, () => saveToFile(entry));
        }

        function showListing(entry, { blob, size, preview }) {
            const { file, item } = entry;
            entry.job = 0;
            entry.url = URL.createObjectURL(blob);
            const link = element("a", "", `Download ${entry.name}`);
            link.href = entry.url;
            link.download = entry.name;
            const lines = decoder.decode(preview).split("\n").slice(0, previewLines);
            if (lines[lines.length - 1] === "") lines.pop();  // after the last line break
            const shown = lines.map((line) => line.replace(/\r$/, "")).join("\n");
            item.dataset.state = "done";
            const pre = element("pre", "", shown);
            pre.tabIndex = 0;  // it scrolls sideways on a narrow screen
            pre.setAttribute("aria-label", `The first lines of ${entry.name}`);
            const buttons = canSave ? [saveButton(entry)] : [];
            fill(entry,
                 heading(entry),
                 element("p", "facts", `${facts(file)}; the listing takes ${count(size, "byte", "bytes")}`),
                 controls(entry, link, ...buttons), pre);
            announce(`${entry.name} is ready (${roughly(size)})`);
        }

        function showFailure(entry, { reason, storage, converter }) {
            const { file, item } = entry;
            entry.job = 0;
            entry.storage = storage;
            item.dataset.state = "failed";
            // A line of eight bytes takes 28 to 36 characters, 35.5 on average for random bytes.
            const listingSize = Math.max(file.size, 1) * 4.4;
            const message = storage
                ? `The browser could not store the listing (about ${roughly(listingSize)}): its storage is full` +
                  (canSave ? ". Save… writes it straight into a file instead." : ".")
                : converter ? `No listing was made: ${reason}.`
                : `This file could not be read, so it has no listing: ${reason}.`;
            const error = element("p", "error", message);
            error.setAttribute("role", "alert");
            const buttons = [button("Retry", `Retry ${entry.title}`, () => schedule(entry))];
            if (storage && canSave) buttons.unshift(saveButton(entry));
            fill(entry, heading(entry), error, controls(entry, ...buttons));
        }

        // Save…: the listing goes straight into the chosen file as it is made.
        // A file being saved is not saved again meanwhile.
        async function saveToFile(entry) {
            if (entry.saving) {
                announce(`${entry.title} is being saved already`);
                return;
            }
            let handle;
            try {
                handle = await window.showSaveFilePicker({
                    suggestedName: entry.name,
                    types: [{ description: "Z80 assembler source", accept: { "text/plain": [".z80"] } }],
                });
            } catch (error) {
                if (error.name !== "AbortError") announce(`${entry.name} was not saved: ${error.message}`);
                return;
            }
            saveInto(entry, handle);
        }

        // A listing written into a file: its progress and outcome shown under the
        // file's other controls. A save of the same file under way (Save… while
        // Save all goes on) is waited for first; a file removed meanwhile is
        // not saved. Settles when the save has ended, however it ended.
        async function saveInto(entry, handle) {
            while (entry.saving) await entry.saving.ended;
            if (!entries.includes(entry)) return;
            const line = element("p", "saving");
            const progress = progressBar(entry.file.size, `Saving ${handle.name}`);
            line.append(element("span", "", `Saving as ${handle.name}… `), progress);
            entry.saveLine?.remove();
            entry.saveLine = line;
            entry.item.querySelector(".item-actions").after(line);
            let ended;
            const saved = new Promise((resolve) => { ended = resolve; });
            const id = startJob({ type: "listing", file: entry.file, lineEnd: chosenLineEnd(), handle },
                                (message) => {
                if (message.type === "progress") {
                    progress.value = message.done;
                    return;
                }
                entry.saving = null;
                if (message.type === "done") {
                    line.replaceChildren(`Saved as ${handle.name} (${count(message.size, "byte", "bytes")}).`);
                    announce(`${entry.title} saved as ${handle.name}`);
                } else if (message.type === "failed") {
                    const why = message.disk ? "the disk is full" : message.reason;
                    line.replaceChildren(`${handle.name} could not be written: ${why}.`);
                    line.className = "saving error";
                    line.setAttribute("role", "alert");
                }
                ended();
            });
            entry.saving = { id, ended: saved };
            await saved;
        }

        // Clear all ends whatever Save all was doing.
        let clears = 0;

        // Save all: every listing into one folder, one after another.
        saveAllButton.addEventListener("click", async () => {
            let folder;
            try {
                folder = await window.showDirectoryPicker({ id: "z80db", mode: "readwrite" });
            } catch (error) {
                if (error.name !== "AbortError") announce(`Nothing was saved: ${error.message}`);
                return;
            }
            const clearsBefore = clears;
            const all = entries.filter((entry) => entry.item.dataset.state !== "failed" || entry.storage);
            announce(`Saving ${count(all.length, "listing", "listings")} into ${folder.name}`);
            for (const entry of all) {
                if (clears !== clearsBefore) return;
                if (!entries.includes(entry)) continue;  // removed meanwhile
                let handle;
                try {
                    handle = await folder.getFileHandle(entry.name, { create: true });
                } catch (error) {
                    announce(`${entry.name} could not be made in ${folder.name}: ${error.message}`);
                    continue;
                }
                await saveInto(entry, handle);
            }
            if (clears === clearsBefore) announce(`Saved into ${folder.name}`);
        });

        // Download all: one zip of every listing, made anew from the files.
        let zipUrl = null;
        let zipJob = 0;
        function forgetZip() {
            cancelJob(zipJob);
            if (zipUrl) URL.revokeObjectURL(zipUrl);
            zipUrl = null;
            zipArea.replaceChildren();
            delete zipArea.dataset.state;
            zipButton.disabled = false;
        }
        zipButton.addEventListener("click", () => {
            const all = entries.filter((entry) => entry.item.dataset.state !== "failed");
            if (all.length === 0) return;
            forgetZip();
            const total = all.reduce((sum, entry) => sum + entry.file.size, 0);
            const progress = progressBar(total, "Making the zip");
            zipArea.replaceChildren(`Making ${zipName}… `, progress);
            zipArea.dataset.state = "converting";
            zipButton.disabled = true;
            zipJob = startJob({ type: "zip", lineEnd: chosenLineEnd(),
                                files: all.map((entry) => ({ file: entry.file, name: entry.name })) }, (message) => {
                if (message.type === "progress") {
                    progress.value = message.done;
                    return;
                }
                zipJob = 0;
                zipButton.disabled = false;
                if (message.type === "done") {
                    zipUrl = URL.createObjectURL(message.blob);
                    const link = element("a", "", `Download ${zipName} (${roughly(message.blob.size)})`);
                    link.href = zipUrl;
                    link.download = zipName;
                    zipArea.replaceChildren(link);
                    zipArea.dataset.state = "done";
                    announce(`${zipName} is ready`);
                    link.click();
                } else if (message.type === "failed") {
                    // The browser's own words for a Blob it could not store say little to people.
                    const from = all[message.file];
                    const error = element("p", "error", message.storage
                        ? "The browser could not store the zip: its storage is full" +
                          (canSaveAll ? ". Save all writes the listings straight into a folder instead." : ".")
                        : from ? `${from.title} could not be put in the zip: ${message.reason}.`
                        : `The zip could not be made: ${message.reason}.`);
                    error.setAttribute("role", "alert");
                    zipArea.replaceChildren(error);
                    zipArea.dataset.state = "failed";
                }
            });
        });

        $("clear").addEventListener("click", () => {
            clears++;
            for (const entry of entries) {
                cancelJob(entry.job);
                cancelJob(entry.saving?.id);
                forgetDownload(entry);
            }
            forgetZip();
            entries.length = 0;
            takenNames.clear();
            results.replaceChildren();
            actions.hidden = true;
            $("choose").focus();
            announce("All files cleared");
        });

        $("choose").addEventListener("click", () => filesInput.click());
        filesInput.addEventListener("change", () => {
            addFiles(filesInput.files);
            filesInput.value = "";  // so that choosing the same file again converts it again
        });

        // Files dropped anywhere on the page are taken, not opened by the browser.
        let dragDepth = 0;
        document.addEventListener("dragenter", (event) => {
            event.preventDefault();
            if (++dragDepth === 1) dropZone.classList.add("over");
        });
        document.addEventListener("dragleave", () => {
            if (--dragDepth === 0) dropZone.classList.remove("over");
        });
        document.addEventListener("dragover", (event) => event.preventDefault());
        document.addEventListener("drop", (event) => {
            event.preventDefault();
            dragDepth = 0;
            dropZone.classList.remove("over");
            if (event.dataTransfer && event.dataTransfer.files.length > 0) {
                addFiles(event.dataTransfer.files);
            }
        });

        // Another line end converts every file again once the choice settles:
        // arrow keys step through the choices, which should not each start a
        // conversion of everything.
        let settling = 0;
        for (const radio of lineEndButtons) {
            radio.addEventListener("change", () => {
                try { localStorage.setItem("z80db.line-end", chosenLineEnd()); } catch { /* not kept */ }
                clearTimeout(settling);
                settling = setTimeout(() => {
                    const lineEnd = chosenLineEnd();
                    for (const entry of entries) {
                        if (entry.item.dataset.lineEnd !== lineEnd && entry.item.dataset.state !== "stopped") {
                            schedule(entry);
                        }
                    }
                }, 600);
            });
        }
    }
})();
