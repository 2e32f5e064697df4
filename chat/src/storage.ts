// JSON objects under fixed keys of the chat view's own web storage. A value that is not a JSON
// object (corrupt, or written by something else) reads as empty rather than stopping the page.

export const COOKIES_KEY = "quenderly.localChat.cookies";
export const HIDDEN_KEY = "quenderly.agentsChat.hereHidden";
export const TITLES_KEY = "quenderly.agentsChat.hereTitles";
export const MODELS_KEY = "quenderly.agentsChat.hereModels";

export type TextMap = Record<string, string>;

export function readMap(key: string): TextMap {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? "{}");
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const map: TextMap = {};
    for (const [name, value] of Object.entries(parsed)) if (typeof value === "string") map[name] = value;
    return map;
  } catch {
    return {};
  }
}

export function writeMap(key: string, map: TextMap): void {
  try {
    localStorage.setItem(key, JSON.stringify(map));
  } catch {
    // A full or refused storage only forgets the preference.
  }
}

export function updateMap(key: string, change: (map: TextMap) => void): void {
  const map = readMap(key);
  change(map);
  writeMap(key, map);
}
