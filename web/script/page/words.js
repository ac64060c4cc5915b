// Numbers and sizes as the page says them.
const numbers = new Intl.NumberFormat();

// "1 byte", "1,234 bytes".
export const count = (n, one, many) => `${numbers.format(n)} ${n === 1 ? one : many}`;

// The lines of a file's listing: the header, then a line for each eight bytes.
export const lineCount = (size) => 1 + Math.ceil(size / 8);

// A file's size and its listing's lines.
export const facts = (size) => `${count(size, "byte", "bytes")}, ${count(lineCount(size), "line", "lines")}`;

// 37 MB, as people say sizes.
export function roughly(size) {
    const units = ["bytes", "kB", "MB", "GB", "TB"];
    let unit = 0;
    while (size >= 1000 && unit < units.length - 1) { size /= 1000; unit++; }
    return `${unit === 0 ? size : size.toPrecision(size < 10 ? 2 : 3)} ${units[unit]}`;
}
