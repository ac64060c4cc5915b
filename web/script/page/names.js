// The names of the files shown and of their listings.

// The name as the listing's header shows it, control characters as "?".
export const shownName = (name) => name.replace(/[\x00-\x08\x0a-\x1f\x7f]/g, "?");

// The names that listings are saved under, which browsers keep as they are:
// ball.bin -> ball.z80; a name's last extension is replaced, one without an
// extension keeps it whole; leading dots are dropped (.profile ->
// profile.z80), and characters that file systems refuse, or browsers take
// out, become "_". Names already taken get -2, -3…, and that number comes back
// with the name (1 for none). Names differing in case alone are the same name,
// as on Windows and macOS.
const taken = new Set();

export function takeName(name) {
    const dot = name.lastIndexOf(".");
    let stem = (dot > 0 ? name.slice(0, dot) : name)
        .replace(/[\x00-\x1f\x7f"*/:<>?\\|]/g, "_").replace(/^[.\s]+/, "").replace(/[.\s]+$/, "");
    if (stem === "") stem = "listing";
    let candidate = `${stem}.z80`;
    let number = 1;
    while (taken.has(candidate.toLowerCase())) candidate = `${stem}-${++number}.z80`;
    taken.add(candidate.toLowerCase());
    return { saved: candidate, number };
}

export const freeName = (saved) => taken.delete(saved.toLowerCase());
export const freeAllNames = () => taken.clear();
