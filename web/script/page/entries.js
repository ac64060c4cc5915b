// Every file shown, in the list's order: the file, its item in the list, the
// name its listing is saved under and its title, the current job and
// download, the save under way (its job and a promise of its end) and the line
// that tells of the last save.
export const entries = [];

export const isShown = (entry) => entries.includes(entry);

// The item's contents anew; the line of its last save, under way or ended,
// stays under the controls.
export function fill(entry, ...parts) {
    entry.item.replaceChildren(...parts);
    if (entry.saveLine) entry.item.querySelector(".item-actions").after(entry.saveLine);
}
