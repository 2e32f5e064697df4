// document.cookie kept in local storage: the Vantrel's session cookies stay native, so what the
// page's scripts set here are only its own preferences.

import { COOKIES_KEY, readMap, updateMap } from "../storage";

export function readCookies(): string {
  return Object.entries(readMap(COOKIES_KEY))
    .map(([name, value]) => `${name}=${value}`)
    .join("; ");
}

export function writeCookie(text: string): void {
  const [pair, ...attributes] = String(text).split(";");
  const equals = pair.indexOf("=");
  const name = equals < 0 ? "" : pair.slice(0, equals).trim();
  const value = (equals < 0 ? pair : pair.slice(equals + 1)).trim();
  const removed = attributes.some((attribute) => attribute.trim().toLowerCase() === "max-age=0");
  updateMap(COOKIES_KEY, (cookies) => {
    if (removed) delete cookies[name];
    else cookies[name] = value;
  });
}

export function installCookieShim(): void {
  Object.defineProperty(document, "cookie", {
    configurable: true,
    get: readCookies,
    set: writeCookie,
  });
}
