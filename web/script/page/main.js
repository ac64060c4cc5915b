// The page: files chosen or dropped are listed and converted, each as soon as
// it comes; the actions act on them all.
import { startConverter } from "./converter.js";
import { $, announce } from "./dom.js";
import { setUpLineEnd } from "./line_end.js";
import { addFiles, clearAll, convertAllAgain } from "./list.js";
import { canSaveAll, saveAll, stopSavingAll } from "./saving.js";
import { forgetZip, makeZip } from "./zip.js";

export function page() {
    setUpLineEnd(convertAllAgain);
    const cannot = startConverter(document.currentScript.textContent);
    if (cannot) $("status").textContent = `This browser cannot run the converter: ${cannot}`;

    $("save-all").hidden = !canSaveAll();
    $("save-all").addEventListener("click", saveAll);
    $("zip-all").addEventListener("click", makeZip);
    $("clear").addEventListener("click", () => {
        stopSavingAll();
        clearAll();
        forgetZip();
        $("choose").focus();
        announce("All files cleared");
    });

    const filesInput = $("files");
    $("choose").addEventListener("click", () => filesInput.click());
    filesInput.addEventListener("change", () => {
        addFiles(filesInput.files);
        filesInput.value = "";  // so that choosing the same file again converts it again
    });

    // Files dropped anywhere on the page are taken, not opened by the browser.
    const dropZone = $("drop");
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
        const files = event.dataTransfer?.files ?? [];
        if (files.length === 0) return;
        // The drop's entries, one for each file in the same order, say which are folders.
        const entries = [...(event.dataTransfer.items ?? [])].filter((item) => item.kind === "file")
            .map((item) => item.webkitGetAsEntry?.() ?? null);
        addFiles(files, (k) => entries.length === files.length && !!entries[k]?.isDirectory);
    });
}
