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
    setBusy(false);
}

// The button stays where the keyboard can be while the zip is made: it says
// it is busy rather than disabling itself, which would drop the keyboard's
// place to the page's start.
const busy = () => $("zip-all").getAttribute("aria-disabled") === "true";
function setBusy(on) {
    if (on) $("zip-all").setAttribute("aria-disabled", "true");
    else $("zip-all").removeAttribute("aria-disabled");
}

// "a", "a and b", "a, b and c".
const list = (names) => names.length === 1 ? names[0]
    : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;

export function makeZip() {
    const area = $("zip");
    if (busy()) return;
    // A listing that the browser could not store as a Blob of its own is
    // converted again straight into the zip, where it may well fit
    // compressed; a file that could not be read, or whose listing could not be
    // made, is left out, and named.
    const all = entries.filter((entry) => entry.item.dataset.state !== "failed" || entry.storage);
    const left = entries.filter((entry) => !all.includes(entry)).map((entry) => entry.title);
    if (all.length === 0) {
        forgetZip();
        const none = element("p", "", "There is nothing to zip: no file has a listing.");
        area.replaceChildren(none);
        announce("There is nothing to zip: no file has a listing");
        return;
    }
    forgetZip();
    const total = all.reduce((sum, entry) => sum + entry.size, 0);
    const progress = progressBar(total, "Making the zip");
    area.replaceChildren(`Making ${zipName}… `, progress);
    area.dataset.state = "converting";
    setBusy(true);
    zipJob = startJob({ type: "zip", lineEnd: chosenLineEnd(),
                        files: all.map((entry) => ({ file: entry.file, name: entry.name })) }, (message) => {
        if (message.type === "progress") {
            progress.value = message.done;
            return;
        }
        zipJob = 0;
        setBusy(false);
        if (message.type === "done") {
            zipUrl = URL.createObjectURL(message.blob);
            const link = element("a", "", `Download ${zipName} (${roughly(message.blob.size)})`);
            link.href = zipUrl;
            link.download = zipName;
            const without = left.length === 0 ? ""
                : `, without ${list(left)}, which ${left.length === 1 ? "has" : "have"} no listing`;
            area.replaceChildren(link);
            if (without) area.append(element("span", "", without.replace(/^, /, " (") + ")"));
            area.dataset.state = "done";
            announce(`${zipName} is ready${without}`);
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
