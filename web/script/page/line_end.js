// The choice of line ends. Windows' own tools expect carriage returns;
// everywhere else a line feed ends a line, as the program does on each
// system. A choice made here is kept for the next visit, where the browser
// allows it.
const key = "z80db.line-end";
const buttons = () => [...document.querySelectorAll('input[name="line-end"]')];

export const chosenLineEnd = () => buttons().find((button) => button.checked)?.value ?? "lf";

// Checks the remembered choice, or the system's; `changed` is called once a
// new choice has settled: arrow keys step through the choices, which should
// not each start a conversion of everything.
export function setUpLineEnd(changed) {
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) ||
                     navigator.platform || "";
    const systemLineEnd = /^win/i.test(platform) ? "crlf" : "lf";
    const remembered = (() => {
        try { return localStorage.getItem(key); } catch { return null; }
    })();
    const start = ["lf", "crlf"].includes(remembered) ? remembered : systemLineEnd;
    let settling = 0;
    for (const radio of buttons()) {
        radio.checked = radio.value === start;
        radio.addEventListener("change", () => {
            try { localStorage.setItem(key, chosenLineEnd()); } catch { /* not kept */ }
            clearTimeout(settling);
            settling = setTimeout(() => changed(chosenLineEnd()), 600);
        });
    }
}
