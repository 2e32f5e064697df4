// Same origin as the page by scheme and host: the chat scheme is not one the URL standard gives
// an origin to, so URL.origin would read "null" for it.
export function isOwnOrigin(url: URL): boolean {
  return url.protocol === location.protocol && url.host === location.host;
}
