// The page's elements, made and told.

export const $ = (id) => document.getElementById(id);

export function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
}

export function button(text, label, action) {
    const made = element("button", "", text);
    made.type = "button";
    if (label) made.setAttribute("aria-label", label);
    made.addEventListener("click", action);
    return made;
}

export function progressBar(max, label) {
    const progress = element("progress");
    progress.max = Math.max(max, 1);
    progress.value = 0;
    progress.setAttribute("aria-label", label);
    return progress;
}

// Words for the status line, which screen readers read out as it changes.
let announced = "";
export function announce(text) {
    const status = $("status");
    // The same words twice in a row are still said twice.
    status.textContent = text === announced ? `${text}\u00a0` : text;
    announced = status.textContent;
}
