// The line channel with the shell: one JSON value per line, each line with its line feed within the
// shell's cap.
export const LINE_CAP = 32 * 1024 * 1024;
const TAIL = 64 * 1024;
const utf8 = new TextDecoder("utf-8", { fatal: true });

function lastBytes(chunks) {
  let first = chunks.length;
  for (let kept = 0; first > 0 && kept < TAIL; ) kept += chunks[--first].length;
  return Buffer.concat(chunks.slice(first)).subarray(-TAIL);
}

// Calls onLine(value) for each JSON line, onBad(reason) for a line that is not UTF-8 or not JSON, and
// onOversize(tail) for a line over the cap, with its last bytes: the shell writes members in key order,
// so a call's "id" sits near its end, after the body.
export function readLines(input, { onLine, onBad, onOversize, onEnd }) {
  let chunks = [];
  let size = 0;
  let oversize = false;
  let tail = Buffer.alloc(0);

  const finishLine = (bytes) => {
    if (oversize) {
      onOversize(Buffer.concat([tail, bytes]).subarray(-TAIL).toString("latin1"));
      oversize = false;
      tail = Buffer.alloc(0);
      return;
    }
    let end = bytes.length;
    if (end > 0 && bytes[end - 1] === 0x0d) end -= 1;
    if (end === 0) return;
    let text;
    try {
      text = utf8.decode(bytes.subarray(0, end));
    } catch {
      onBad("a line that is not UTF-8");
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      onBad("a line that is not JSON");
      return;
    }
    onLine(value);
  };

  input.on("data", (chunk) => {
    let start = 0;
    for (let newline = chunk.indexOf(0x0a); newline !== -1; newline = chunk.indexOf(0x0a, start)) {
      const piece = chunk.subarray(start, newline);
      if (!oversize && size + piece.length >= LINE_CAP) {
        oversize = true;
        tail = lastBytes(chunks);
      }
      const line = oversize ? piece : chunks.length ? Buffer.concat([...chunks, piece]) : piece;
      chunks = [];
      size = 0;
      finishLine(line);
      start = newline + 1;
    }
    const rest = chunk.subarray(start);
    if (oversize) {
      tail = Buffer.concat([tail, rest]).subarray(-TAIL);
      return;
    }
    chunks.push(rest);
    size += rest.length;
    if (size >= LINE_CAP) {
      oversize = true;
      tail = lastBytes(chunks);
      chunks = [];
      size = 0;
    }
  });
  input.on("end", () => {
    if (size > 0 || oversize) finishLine(Buffer.concat(chunks));
    onEnd();
  });
}

// The id of a call whose line was too long to read, from the line's end.
export function callIdOfTail(tail) {
  if (!/"t":"call"\}\s*$/.test(tail)) return null;
  const ids = [...tail.matchAll(/"id":(\d+),"method":/g)];
  return ids.length ? Number(ids[ids.length - 1][1]) : null;
}

// The text of one line, or null when it would pass the cap.
export function lineOf(value) {
  const text = `${JSON.stringify(value)}\n`;
  return Buffer.byteLength(text) > LINE_CAP ? null : text;
}
