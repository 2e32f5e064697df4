// One request to this Mac's computer service through the native side.

import { invoke } from "../native";

export interface Called {
  status: number;
  body: unknown;
}

export interface ServiceRequest {
  engine: string;
  method: string;
  path: string;
  query?: string | null;
  body?: unknown;
}

export type CallService = (request: ServiceRequest) => Promise<Called>;

export const callService: CallService = async (request) => {
  const answer = await invoke<{ status?: unknown; body?: unknown }>("computer_call", {
    engine: request.engine,
    method: request.method,
    path: request.path,
    query: request.query ?? null,
    body: request.body ?? null,
  });
  return {
    status: typeof answer?.status === "number" ? answer.status : 502,
    body: answer?.body === undefined ? null : answer.body,
  };
};

export function succeeded(called: Called): boolean {
  return called.status >= 200 && called.status <= 299;
}

// The service's error code, if its body names one.
export function serviceError(called: Called): string | undefined {
  const body = called.body as { error?: unknown } | null;
  return typeof body?.error === "string" ? body.error : undefined;
}
