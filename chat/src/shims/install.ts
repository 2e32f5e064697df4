// Installed by the page's first module, before anything renders: from here on fetch,
// EventSource, WebSocket and document.cookie go through the native side.

import { localAgents } from "../here/state";
import { hasNative } from "../native";
import { callService } from "../router/call";
import { createRouter } from "../router/router";
import { installCookieShim } from "./cookie";
import { makeEventSource } from "./eventsource";
import { makeFetch } from "./fetch";
import { makeWebSocket } from "./websocket";

export function installShims(): void {
  const router = hasNative() ? createRouter(callService, () => localAgents()) : undefined;
  const savedFetch = window.fetch.bind(window);
  window.fetch = makeFetch(savedFetch, async (request) => router?.route(request));
  window.EventSource = makeEventSource((url) => router?.stream(url)) as unknown as typeof EventSource;
  window.WebSocket = makeWebSocket(window.WebSocket) as unknown as typeof WebSocket;
  installCookieShim();
}
