import { EventStreamParser, ServerEvent } from "../src/sse";

function parse(pieces: string[], limit?: number): ServerEvent[] | null {
  const parser = new EventStreamParser(limit);
  const events: ServerEvent[] = [];
  for (const piece of pieces) {
    const found = parser.push(piece);
    if (found === null) return null;
    events.push(...found);
  }
  return events;
}

const message = (data: string, lastEventId = "", type = "message") => ({ type, data, lastEventId });

const cases: { name: string; text: string; events: ServerEvent[] }[] = [
  { name: "two data lines make one message", text: "data: a\ndata: b\n\n", events: [message("a\nb")] },
  { name: "CR LF, CR and LF all end lines", text: "data: a\r\ndata: b\rdata: c\n\r\n", events: [message("a\nb\nc")] },
  { name: "CR then LF is one line end", text: "data: x\r\n\r\ndata: y\r\n\r\n", events: [message("x"), message("y")] },
  { name: "event names and ids", text: "event: chat\nid: 7\ndata: {}\n\ndata: after\n\n", events: [message("{}", "7", "chat"), message("after", "7")] },
  { name: "an id with NUL is ignored", text: "id: 1\ndata: a\n\nid: 2\0\ndata: b\n\n", events: [message("a", "1"), message("b", "1")] },
  { name: "comments and unknown fields are ignored", text: ": hi\nretry: 5\nfoo\ndata: a\n\n", events: [message("a")] },
  { name: "no data lines fire nothing but reset the name", text: "event: chat\n\ndata: a\n\n", events: [message("a")] },
  { name: "a field without colon has an empty value", text: "data\n\n", events: [message("")] },
  { name: "only one leading space is dropped", text: "data:  two\ndata:none\n\n", events: [message(" two\nnone")] },
  { name: "a leading U+FEFF is dropped", text: "\uFEFFdata: a\n\n", events: [message("a")] },
  { name: "a second U+FEFF is kept", text: "\uFEFF\uFEFFdata: a\n\n", events: [] },
  { name: "an unfinished event fires nothing", text: "data: a\n", events: [] },
  { name: "heartbeat then chat", text: "event: stream-heartbeat\ndata: {}\n\nevent: chat\nid: 3\ndata: {\"type\":\"delta\"}\n\n", events: [message("{}", "", "stream-heartbeat"), message('{"type":"delta"}', "3", "chat")] },
];

describe("event-stream parser", () => {
  it.each(cases)("$name, whole", ({ text, events }) => {
    expect(parse([text])).toEqual(events);
  });

  it.each(cases)("$name, cut at every position", ({ text, events }) => {
    for (let at = 0; at <= text.length; at++) {
      expect(parse([text.slice(0, at), text.slice(at)]), `cut at ${at}`).toEqual(events);
    }
  });

  it.each(cases)("$name, one character at a time", ({ text, events }) => {
    expect(parse([...text])).toEqual(events);
  });

  it("a CR ending one text and an LF starting the next end one line only", () => {
    // Counted twice, the empty line would fire "a" before "b" joined it.
    expect(parse(["data: a\r", "\ndata: b\n\n"])).toEqual([message("a\nb")]);
  });

  it("a CR that ends a text still ends the line when the next one starts otherwise", () => {
    expect(parse(["data: a\r", "\r"])).toEqual([message("a")]);
  });

  it("an empty first text does not use up the U+FEFF rule", () => {
    expect(parse(["", "\uFEFFdata: a\n\n"])).toEqual([message("a")]);
  });

  it("an event that outgrows the limit ends the stream", () => {
    expect(parse(["data: 0123456789\n", "data: 0123456789\n"], 16)).toBeNull();
    expect(parse(["data: 0123456789\n\n", "data: 0123456789\n\n"], 16)).toHaveLength(2);
    expect(parse(["data: " + "x".repeat(40)], 16)).toBeNull();
  });
});
