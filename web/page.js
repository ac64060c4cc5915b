// The page's script: reads each chosen or dropped file a block at a time, has the
// WebAssembly core format the blocks, and offers the listing as a download.
// Nothing here formats text itself: the listing's bytes are the core's.
"use strict";
(() => {
    // Bytes read and formatted at a time. The page holds a block or two of a file
    // and the text of two, whatever the file's size; the browser keeps the listing.
    const blockSize = 4 << 20;
    const previewLines = 8;
    const previewBytes = 8192;  // enough for the header and the first lines

    const filesInput = document.getElementById("files");
    const dropZone = document.getElementById("drop");
    const results = document.getElementById("results");
    const status = document.getElementById("status");
    const lineEndButtons = [...document.querySelectorAll('input[name="line-end"]')];
    const encoder = new TextEncoder();
    const decoder = new TextDecoder();
    const numbers = new Intl.NumberFormat();

    // Windows' own tools expect carriage returns; everywhere else a line feed ends
    // a line, as the program does on each system.
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) ||
                     navigator.platform || "";
    const systemLineEnd = /^win/i.test(platform) ? "crlf" : "lf";
    for (const button of lineEndButtons) button.checked = button.value === systemLineEnd;
    const chosenLineEnd = () => lineEndButtons.find((button) => button.checked)?.value ?? "lf";

    // The core, with one input block and room for the text of two, taken once.
    // Its bytes come with the page (see make_page.mjs).
    const moduleBytes = Uint8Array.from(atob(z80dbModuleBytes), (c) => c.charCodeAt(0));
    const core = createZ80dbModule({ wasmBinary: moduleBytes }).then((module) => {
        const textRoom = module._z80db_max_text_size(blockSize);
        const input = module._malloc(blockSize);
        const texts = [module._malloc(textRoom), module._malloc(textRoom)];
        if (!input || !texts[0] || !texts[1]) throw new Error("no memory for the buffers");
        return { module, input, texts };
    });
    core.catch((error) => {
        status.textContent = `This browser cannot run the converter: ${error.message || error}`;
    });

    // ball.bin -> ball.z80; a name without an extension, or whose only dot leads
    // it (.profile), keeps it whole and gets .z80 added.
    function downloadName(name) {
        const dot = name.lastIndexOf(".");
        return `${dot > 0 ? name.slice(0, dot) : name}.z80`;
    }

    // Every file shown: the file, its item in the list, the current download, and
    // a count that tells a conversion whether a newer one has replaced it.
    const entries = [];
    let queue = Promise.resolve();  // one conversion at a time: they share the buffers

    function addFiles(files) {
        for (const file of files) {
            const entry = { file, item: document.createElement("li"), url: null, round: 0 };
            results.append(entry.item);
            entries.push(entry);
            schedule(entry);
        }
    }

    function schedule(entry) {
        const round = ++entry.round;
        const lineEnd = chosenLineEnd();
        showWaiting(entry, lineEnd);
        queue = queue.then(() => convert(entry, lineEnd, round));
    }

    const count = (n, one, many) => `${numbers.format(n)} ${n === 1 ? one : many}`;

    function facts(file) {
        const lines = 1 + Math.ceil(file.size / 8);
        return `${count(file.size, "byte", "bytes")}, ${count(lines, "line", "lines")}`;
    }

    // The name as the listing's header shows it, control characters as "?".
    const shownName = (name) => name.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, "?");

    function element(tag, className, text) {
        const made = document.createElement(tag);
        if (className) made.className = className;
        if (text !== undefined) made.textContent = text;
        return made;
    }

    function forgetDownload(entry) {
        if (entry.url) URL.revokeObjectURL(entry.url);
        entry.url = null;
    }

    function showWaiting(entry, lineEnd) {
        const { file, item } = entry;
        forgetDownload(entry);
        item.dataset.state = "converting";
        item.dataset.lineEnd = lineEnd;
        item.dataset.size = String(file.size);
        item.dataset.lines = String(1 + Math.ceil(file.size / 8));
        const progress = element("progress");
        progress.max = Math.max(file.size, 1);
        progress.value = 0;
        item.replaceChildren(element("h2", "", shownName(file.name)), element("p", "facts", facts(file)),
                             progress);
        entry.progress = progress;
    }

    function showListing(entry, listing, preview) {
        const { file, item } = entry;
        entry.url = URL.createObjectURL(listing);
        const name = downloadName(file.name);
        const link = element("a", "", `Download ${shownName(name)}`);
        link.href = entry.url;
        link.download = name;
        const lines = decoder.decode(preview).split("\n").slice(0, previewLines);
        if (lines[lines.length - 1] === "") lines.pop();  // after the last line break
        const shown = lines.map((line) => line.replace(/\r$/, "")).join("\n");
        item.dataset.state = "done";
        item.replaceChildren(
            element("h2", "", shownName(file.name)),
            element("p", "facts", `${facts(file)}; the listing takes ${count(listing.size, "byte", "bytes")}`),
            link, element("pre", "", shown));
    }

    function showFailure(entry, error) {
        const { file, item } = entry;
        item.dataset.state = "failed";
        const reason = error && error.message ? error.message : String(error);
        item.replaceChildren(
            element("h2", "", shownName(file.name)),
            element("p", "error", `This file could not be read, so it has no listing: ${reason}.`));
    }

    // The listing is a stream of the core's text that the browser gathers into a
    // Blob (on disk when it is large). Each chunk is one of the core's two text
    // buffers itself, without a copy: the stream is pulled one chunk at a time,
    // and a chunk's bytes are taken when it is handed over, before the next
    // pull. So while the browser takes one chunk, the next block is read and
    // formatted into the other buffer, which the chunk before last held.
    async function convert(entry, lineEnd, round) {
        const { file } = entry;
        const superseded = () => entry.round !== round;
        if (superseded()) return;
        let buffers;
        try {
            buffers = await core;
        } catch (error) {
            showFailure(entry, error);
            return;
        }
        const { module, input, texts } = buffers;
        const formatter = module._z80db_formatter_new(lineEnd === "crlf" ? 1 : 0);
        let ready = null;  // the next chunk, being made
        let failure = null;
        try {
            if (!formatter) throw new Error("no memory left");
            const preview = new Uint8Array(previewBytes);
            let previewLength = 0;
            let turn = 0;  // the text buffer that the next chunk goes to
            const chunk = (write) => {
                const at = texts[turn];
                turn ^= 1;
                const bytes = module.HEAPU8.subarray(at, at + write(at));
                const taken = bytes.subarray(0, previewBytes - previewLength);
                preview.set(taken, previewLength);
                previewLength += taken.length;
                return bytes;
            };

            // The header, then the lines of each block, then the final line break.
            let position = -1;
            const next = async () => {
                if (position < 0) {
                    const name = encoder.encode(file.name);
                    if (name.length > blockSize) throw new Error("the file's name is too long");
                    module.HEAPU8.set(name, input);
                    position = 0;
                    return { bytes: chunk((at) => module._z80db_header(input, name.length, at)) };
                }
                if (position < file.size) {
                    const block = file.slice(position, position + blockSize);
                    // The browser's own words for a failed read ("not found") say
                    // little to people. (A block is read whole rather than through
                    // its stream: Chromium's stream of a file, read while a listing
                    // is being gathered, now and then stops for good.)
                    const bytes = new Uint8Array(await block.arrayBuffer().catch(() => {
                        throw new Error("it is a folder, or it was moved, changed or removed " +
                                        "after it was chosen");
                    }));
                    if (superseded()) throw new Error("superseded");
                    if (bytes.length !== block.size) throw new Error("the file is shorter than it was");
                    module.HEAPU8.set(bytes, input);
                    position += bytes.length;
                    entry.progress.value = position;
                    return { bytes: chunk((at) => module._z80db_format(formatter, input, bytes.length, at)) };
                }
                return { bytes: chunk((at) => module._z80db_finish(formatter, at)), last: true };
            };
            const start = () => {
                ready = next();
                ready.catch(() => {});  // taken up by the next pull
            };
            start();
            const source = {
                async pull(controller) {
                    try {
                        const { bytes, last } = await ready;
                        controller.enqueue(bytes);
                        if (last) controller.close();
                        else start();
                    } catch (error) {
                        failure = error;
                        controller.error(error);
                    }
                },
            };
            const listing = await new Response(new ReadableStream(source, { highWaterMark: 0 }), {
                headers: { "Content-Type": "text/plain" },
            }).blob();
            showListing(entry, listing, preview.subarray(0, previewLength));
        } catch (error) {
            // The stream's consumer reports a failure in words of its own.
            if (!superseded()) showFailure(entry, failure || error);
        } finally {
            // The buffers are the next conversion's only once no block is on its way.
            if (ready) await ready.catch(() => {});
            if (formatter) module._z80db_formatter_delete(formatter);
        }
    }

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

    // Another line end converts again every file shown.
    for (const button of lineEndButtons) {
        button.addEventListener("change", () => entries.forEach(schedule));
    }
})();
