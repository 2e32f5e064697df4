// fetch for the page: this Mac's threads answered by the local router, this Mac's record laid
// over the Vantrel's computers, and everything else under "/api/" to the bridge.

import { invoke, errorText } from "../native";
import { isOwnOrigin } from "../origin";
import { isObject, thisMacRecord } from "../here/computer";
import { hereState, holdHereState, HereState } from "../here/state";

export type LocalRoute = (request: Request) => Promise<Response | undefined>;

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

async function jsonBody(source: Request | Response): Promise<Record<string, unknown>> {
  try {
    const parsed: unknown = JSON.parse(await source.text());
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

export function requestOf(input: RequestInfo | URL, init?: RequestInit): Request {
  if (input instanceof Request) return init ? new Request(input, init) : input;
  return new Request(new URL(String(input), location.href), init);
}

const COMPUTER = /^\/api\/computers\/([^/]+)(?:\/harnesses\/([^/]+))?$/;

export function makeFetch(saved: typeof fetch, route: LocalRoute): typeof fetch {
  // The Vantrel's own record of this Mac, as last listed.
  let vantrelRecord: Record<string, unknown> | undefined;

  async function computers(request: Request, state: HereState): Promise<Response> {
    let answer: Response;
    try {
      answer = await saved(request);
    } catch {
      return json(200, { computers: [thisMacRecord(state, undefined)] });
    }
    if (answer.status >= 500) return json(200, { computers: [thisMacRecord(state, undefined)] });
    if (!answer.ok) return answer;
    const body = await jsonBody(answer);
    const listed = Array.isArray(body.computers) ? [...body.computers] : [];
    const at = listed.findIndex((entry) => isObject(entry) && entry.computer_id === state.computer.id);
    vantrelRecord = at >= 0 ? listed[at] : undefined;
    const record = thisMacRecord(state, vantrelRecord);
    if (at >= 0) listed[at] = record;
    else listed.unshift(record);
    return json(answer.status, { ...body, computers: listed });
  }

  async function patchThisMac(request: Request, harness: string | undefined): Promise<Response> {
    const body = await jsonBody(request.clone());
    const change: Record<string, unknown> = {};
    // Only the keys taken into the change leave the body.
    const take = (key: string, type: string, as: (value: unknown) => [string, unknown]) => {
      if (typeof body[key] !== type) return;
      const [name, value] = as(body[key]);
      change[name] = value;
      delete body[key];
    };
    if (harness !== undefined) take("connected", "boolean", (value) => ["harnesses", { [harness]: value }]);
    else {
      take("access", "string", (value) => ["access", value]);
      take("terminal_sessions", "boolean", (value) => ["terminal_sessions", value]);
    }
    if (Object.keys(change).length > 0) {
      try {
        holdHereState(await invoke<HereState>("choose_here", { change }));
      } catch (error) {
        return json(409, { error: "choice_refused", message: errorText(error) });
      }
    }
    const state = hereState()!;
    if (Object.keys(body).length === 0) return json(200, { computer: thisMacRecord(state, vantrelRecord) });
    const headers = new Headers(request.headers);
    headers.set("content-type", "application/json");
    const answer = await saved(new Request(request.url, { method: "PATCH", headers, body: JSON.stringify(body) }));
    if (!answer.ok) return answer;
    const rest = await jsonBody(answer);
    if (isObject(rest.computer)) vantrelRecord = rest.computer;
    return json(answer.status, { ...rest, computer: thisMacRecord(hereState()!, vantrelRecord) });
  }

  return async function shimFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const url = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (!isOwnOrigin(url) || !url.pathname.startsWith("/api/")) return saved(input, init);
    const request = requestOf(input, init);
    const local = await route(request);
    if (local) return local;
    const state = hereState();
    if (state && request.method === "GET" && url.pathname === "/api/computers") return computers(request, state);
    const computer = COMPUTER.exec(url.pathname);
    if (state && request.method === "PATCH" && computer && decodeURIComponent(computer[1]) === state.computer.id) {
      return patchThisMac(request, computer[2] === undefined ? undefined : decodeURIComponent(computer[2]));
    }
    return saved(request);
  } as typeof fetch;
}
