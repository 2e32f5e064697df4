import { readCookies, writeCookie } from "../src/shims/cookie";
import { COOKIES_KEY } from "../src/storage";

describe("cookie shim", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    { writes: ["a=1"], read: "a=1" },
    { writes: [" a = 1 ; path=/; secure"], read: "a=1" },
    { writes: ["a=1", "b=2", "a=3"], read: "a=3; b=2" },
    { writes: ["a=1", "b=2", "a=; Max-Age=0"], read: "b=2" },
    { writes: ["a=1", "a=1;  MAX-AGE=0  "], read: "" },
    { writes: ["a=1", "a=1; max-age=00"], read: "a=1" },
    { writes: ["a=1; expires=Thu, 01 Jan 1970 00:00:00 GMT"], read: "a=1" },
    { writes: ["sidebar_state=true", "sidebar_width=16rem"], read: "sidebar_state=true; sidebar_width=16rem" },
  ])("$writes reads $read", ({ writes, read }) => {
    for (const write of writes) writeCookie(write);
    expect(readCookies()).toBe(read);
  });

  it("keeps the pairs under its storage key", () => {
    writeCookie("a=1");
    expect(JSON.parse(localStorage.getItem(COOKIES_KEY)!)).toEqual({ a: "1" });
  });

  it.each(["{", "[1]", "null", '"text"'])("corrupt storage %s reads as empty", (stored) => {
    localStorage.setItem(COOKIES_KEY, stored);
    expect(readCookies()).toBe("");
    writeCookie("a=1");
    expect(readCookies()).toBe("a=1");
  });

  it("a storage that refuses writes is ignored", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => writeCookie("a=1")).not.toThrow();
    setItem.mockRestore();
  });
});
