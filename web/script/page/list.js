// The list of files: each file's item, from waiting through converting to its
// listing (a download link, Save… where the browser has it, and a preview),
// its failure, or its cancel.
import { cancelJob, startJob } from "./converter.js";
import { $, announce, button, element, progressBar } from "./dom.js";
import { entries, fill, isShown } from "./entries.js";
import { chosenLineEnd } from "./line_end.js";
import { freeAllNames, freeName, shownName, takeName } from "./names.js";
import { canSave, cancelSave, saveToFile } from "./saving.js";
import { count, facts, lineCount, roughly } from "./words.js";

const previewLines = 8;
const decoder = new TextDecoder();

const showActions = () => { $("actions").hidden = entries.length === 0; };

// Files are taken in a few at a time, a task apiece, and so are files
// converted again: the browser may ask the system for a file's size each time
// the page reads it, and a hundred files taken in one go would hold the page's
// main thread for a long moment. Each waits, shown by its name, for its turn.
const queue = [];
const perTurn = 10;

function takeTurn() {
    for (const entry of queue.splice(0, perTurn)) {
        if (isShown(entry)) schedule(entry);
    }
    if (queue.length > 0) setTimeout(takeTurn);
}

function scheduleSoon(entry) {
    if (queue.includes(entry)) return;
    queue.push(entry);
    if (queue.length === 1) setTimeout(takeTurn);
}

// A file shown under the same name as another is told apart by the number
// that its listing's name has. isFolder(k) says whether the k-th is a folder
// (dropped ones), which has no listing, as for the program, whatever size the
// browser gives it.
export function addFiles(files, isFolder = () => false) {
    for (const [k, file] of [...files].entries()) {
        const shown = shownName(file.name);
        const twin = entries.some((entry) => shownName(entry.file.name) === shown);
        const { saved, number } = takeName(file.name);
        const entry = { file, size: 0, item: element("li"), blob: null, url: null, job: 0, saving: null,
                        saveLine: null, whenSaved: null, name: saved,
                        title: shown + (twin && number > 1 ? ` (${number})` : ""), folder: isFolder(k) };
        entry.item.dataset.state = "waiting";
        entry.item.append(heading(entry));
        $("results").append(entry.item);
        entries.push(entry);
        scheduleSoon(entry);
    }
    showActions();
}

function forgetDownload(entry) {
    if (entry.url) URL.revokeObjectURL(entry.url);
    entry.url = null;
    entry.blob = null;
}

// The download link's URL is made only once it is wanted: when the link is
// pointed at, reached with the keyboard or clicked (the browser follows the
// link after its click handlers, so the URL made there is the one it takes).
// A hundred listings made at once would otherwise make a hundred URLs, each a
// call into the browser on the page's main thread. Until then the link points
// at its own item.
function downloadLink(entry) {
    const link = element("a", "", `Download ${entry.name}`);
    link.href = "#";
    link.download = entry.name;
    const want = () => {
        if (!entry.url && entry.blob) entry.url = URL.createObjectURL(entry.blob);
        if (entry.url) link.href = entry.url;
    };
    for (const event of ["pointerenter", "focus", "contextmenu", "click"]) link.addEventListener(event, want);
    return link;
}

const heading = (entry) => element("h2", "", entry.title);

function removeEntry(entry) {
    cancelJob(entry.job);
    cancelSave(entry);
    forgetDownload(entry);
    const at = entries.indexOf(entry);
    entries.splice(at, 1);
    freeName(entry.name);
    entry.item.remove();
    showActions();
    // The keyboard's place goes to the next file's first control, or back to
    // the chooser.
    const next = entries[Math.min(at, entries.length - 1)];
    (next?.item.querySelector(".item-actions > *") ?? $("choose")).focus();
    announce(`${entry.title} removed`);
}

// Every file gone, and every job of theirs ended.
export function clearAll() {
    for (const entry of entries) {
        cancelJob(entry.job);
        cancelSave(entry);
        forgetDownload(entry);
    }
    entries.length = 0;
    queue.length = 0;
    freeAllNames();
    $("results").replaceChildren();
    showActions();
}

// Each file converted again with other line ends, but those cancelled.
export function convertAllAgain(lineEnd) {
    for (const entry of entries) {
        if (entry.item.dataset.lineEnd !== lineEnd && entry.item.dataset.state !== "stopped") scheduleSoon(entry);
    }
}

function controls(entry, ...buttons) {
    const box = element("div", "item-actions");
    box.append(...buttons, button("Remove", `Remove ${entry.title}`, () => removeEntry(entry)));
    return box;
}

function schedule(entry) {
    entry.whenSaved = null;
    cancelJob(entry.job);
    forgetDownload(entry);
    const { file, item } = entry;
    const lineEnd = chosenLineEnd();
    // Read once for each conversion: the file may have changed since.
    const size = entry.size = file.size;
    item.dataset.state = "waiting";
    item.dataset.lineEnd = lineEnd;
    item.dataset.size = String(size);
    item.dataset.lines = String(lineCount(size));
    if (entry.folder) {
        showFailure(entry, { reason: "it is a folder" });
        return;
    }
    const progress = progressBar(size, `Converting ${entry.title}`);
    const state = element("p", "facts", `${facts(size)}; waiting`);
    fill(entry, heading(entry), state, progress,
         controls(entry, button("Cancel", `Cancel ${entry.title}`, () => {
             cancelJob(entry.job);
             showStopped(entry);
         })));
    entry.job = startJob({ type: "listing", file, lineEnd }, (message) => {
        if (message.type === "progress") {
            if (item.dataset.state === "waiting") {
                item.dataset.state = "converting";
                state.textContent = `${facts(size)}; converting`;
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
    fill(entry, heading(entry), element("p", "facts", `${facts(entry.size)}; cancelled`),
         controls(entry, button("Convert", `Convert ${entry.title}`, () => schedule(entry))));
    announce(`${entry.title}: cancelled`);
}

const saveButton = (entry) => button("Save…", `Save ${entry.name}…`, () => saveToFile(entry));

function showListing(entry, { blob, size, preview }) {
    const { file, item } = entry;
    entry.job = 0;
    entry.blob = blob;
    const link = downloadLink(entry);
    const lines = decoder.decode(preview).split("\n").slice(0, previewLines);
    if (lines[lines.length - 1] === "") lines.pop();  // after the last line break
    const shown = lines.map((line) => line.replace(/\r$/, "")).join("\n");
    item.dataset.state = "done";
    const pre = element("pre", "", shown);
    // It scrolls sideways on a narrow screen, so the keyboard reaches it, and
    // a region is what a screen reader names it by.
    pre.tabIndex = 0;
    pre.setAttribute("role", "region");
    pre.setAttribute("aria-label", `The first lines of ${entry.name}`);
    const buttons = canSave() ? [saveButton(entry)] : [];
    fill(entry,
         heading(entry),
         element("p", "facts", `${facts(entry.size)}; the listing takes ${count(size, "byte", "bytes")}`),
         controls(entry, link, ...buttons), pre);
    announce(`${entry.name} is ready (${roughly(size)})`);
}

function showFailure(entry, { reason, storage, converter }) {
    const { file, item } = entry;
    entry.job = 0;
    entry.storage = storage;
    item.dataset.state = "failed";
    // A line of eight bytes takes 28 to 36 characters, 35.5 on average for
    // random bytes. Each message names its file: an alert is heard alone.
    const listingSize = Math.max(entry.size, 1) * 4.4;
    const message = storage
        ? `The browser could not store the listing of ${entry.title} (about ${roughly(listingSize)}): ` +
          `its storage is full${canSave() ? ". Save… writes it straight into a file instead." : "."}`
        : converter ? `No listing was made of ${entry.title}: ${reason}.`
        : `${entry.title} could not be read, so it has no listing: ${reason}.`;
    const error = element("p", "error", message);
    error.setAttribute("role", "alert");
    const buttons = [button("Retry", `Retry ${entry.title}`, () => schedule(entry))];
    if (storage && canSave()) {
        buttons.unshift(saveButton(entry));
        entry.whenSaved = (size) => showSaved(entry, size);
    }
    fill(entry, heading(entry), error, controls(entry, ...buttons));
}

// A listing too large for the browser to store, saved with Save… all the same:
// no longer a failure, though still without a download link.
function showSaved(entry, size) {
    entry.whenSaved = null;
    entry.item.dataset.state = "saved";
    fill(entry, heading(entry),
         element("p", "facts", `${facts(entry.size)}; the listing takes ${count(size, "byte", "bytes")}`),
         controls(entry, saveButton(entry)));
}
