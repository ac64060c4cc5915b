// Download all: one zip of every listing, made anew from the files.
import { cancelJob, startJob } from "./converter.js";
import { $, announce, element, progressBar } from "./dom.js";
import { entries } from "./entries.js";
import { chosenLineEnd } from "./line_end.js";
import { canSaveAll } from "./saving.js";
import { roughly } from "./words.js";

const zipName = "z80db-listings.zip";
let zipUrl = null;
let zipJob = 0;

// The zip, made or being made, gone.
export function forgetZip() {
    cancelJob(zipJob);
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = null;
    const area = $("zip");
    area.replaceChildren();
    delete area.dataset.state;
    $("zip-all").disabled = false;
}

export function makeZip() {
    const area = $("zip");
    const zipButton = $("zip-all");
    const all = entries.filter((entry) => entry.item.dataset.state !== "failed");
    if (all.length === 0) return;
    forgetZip();
    const total = all.reduce((sum, entry) => sum + entry.file.size, 0);
    const progress = progressBar(total, "Making the zip");
    area.replaceChildren(`Making ${zipName}… `, progress);
    area.dataset.state = "converting";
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
            area.replaceChildren(link);
            area.dataset.state = "done";
            announce(`${zipName} is ready`);
            link.click();
        } else if (message.type === "failed") {
            // The browser's own words for a Blob it could not store say little to people.
            const from = all[message.file];
            const error = element("p", "error", message.storage
                ? "The browser could not store the zip: its storage is full" +
                  (canSaveAll() ? ". Save all writes the listings straight into a folder instead." : ".")
                : from ? `${from.title} could not be put in the zip: ${message.reason}.`
                : `The zip could not be made: ${message.reason}.`);
            error.setAttribute("role", "alert");
            area.replaceChildren(error);
            area.dataset.state = "failed";
        }
    });
}
