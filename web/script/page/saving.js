// Save… and Save all, where the browser lets a page write files: each listing
// goes straight into the chosen file as it is made.
import { cancelJob, startJob } from "./converter.js";
import { announce, element, progressBar } from "./dom.js";
import { entries, isShown } from "./entries.js";
import { chosenLineEnd } from "./line_end.js";
import { count } from "./words.js";

export const canSave = () => typeof window.showSaveFilePicker === "function";
export const canSaveAll = () => typeof window.showDirectoryPicker === "function";

// Save… of one file. A file being saved is not saved again meanwhile.
export async function saveToFile(entry) {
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
// file's other controls. A save of the same file under way (Save… while Save
// all goes on) is waited for first; a file removed meanwhile is not saved.
// Settles when the save has ended, however it ended: true where it saved the
// listing. A file whose listing the browser could not store shows what it is
// once it has been saved (see whenSaved in list.js).
async function saveInto(entry, handle) {
    while (entry.saving) await entry.saving.ended;
    if (!isShown(entry)) return false;
    const line = element("p", "saving");
    const progress = progressBar(entry.size, `Saving ${handle.name}`);
    line.append(element("span", "", `Saving as ${handle.name}… `), progress);
    entry.saveLine?.remove();
    entry.saveLine = line;
    entry.item.querySelector(".item-actions").after(line);
    let ended;
    const saved = new Promise((resolve) => { ended = resolve; });
    let done = false;
    const id = startJob({ type: "listing", file: entry.file, lineEnd: chosenLineEnd(), handle }, (message) => {
        if (message.type === "progress") {
            progress.value = message.done;
            return;
        }
        entry.saving = null;
        if (message.type === "done") {
            done = true;
            line.replaceChildren(`Saved as ${handle.name} (${count(message.size, "byte", "bytes")}).`);
            entry.whenSaved?.(message.size);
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
    return done;
}

export function cancelSave(entry) {
    cancelJob(entry.saving?.id);
}

// Clear all ends whatever Save all was doing.
let clears = 0;
export const stopSavingAll = () => clears++;

// Save all: every listing into one folder, one after another.
export async function saveAll() {
    let folder;
    try {
        folder = await window.showDirectoryPicker({ id: "z80db", mode: "readwrite" });
    } catch (error) {
        if (error.name !== "AbortError") announce(`Nothing was saved: ${error.message}`);
        return;
    }
    const clearsBefore = clears;
    // Files that could not be read have no listing to save, and count as not saved.
    const shown = [...entries];
    const all = shown.filter((entry) => entry.item.dataset.state !== "failed" || entry.storage);
    announce(`Saving ${count(all.length, "listing", "listings")} into ${folder.name}`);
    let saved = 0;
    for (const entry of all) {
        if (clears !== clearsBefore) return;
        if (!isShown(entry)) continue;  // removed meanwhile
        let handle;
        try {
            handle = await folder.getFileHandle(entry.name, { create: true });
        } catch {
            announce(`${entry.name} could not be made in ${folder.name}`);
            continue;
        }
        if (await saveInto(entry, handle)) saved++;
    }
    if (clears !== clearsBefore) return;
    const total = shown.filter(isShown).length;
    announce(saved === total ? `Saved ${count(total, "listing", "listings")} into ${folder.name}`
        : `Saved ${saved} of ${count(total, "listing", "listings")} into ${folder.name}; ` +
          `${total - saved} ${total - saved === 1 ? "was" : "were"} not saved`);
}
