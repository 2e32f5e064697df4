// The page's one road to the native side: the framework's global script object.

export const NOT_HERE = "Quenderly for Mac isn't here.";

export interface NativeChannel {
  readonly id: string;
}

interface Shell {
  invoke(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  Channel: new (onmessage: (message: unknown) => void, onclose: () => void) => NativeChannel;
}

function shell(): Shell | undefined {
  const found = (window as unknown as { quenderlyShell?: Partial<Shell> }).quenderlyShell;
  return typeof found?.invoke === "function" ? (found as Shell) : undefined;
}

export function hasNative(): boolean {
  return shell() !== undefined;
}

// The native side rejects with the sentence itself; the page works with Errors.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export async function invoke<T = unknown>(
  command: string,
  args: unknown = {},
  headers?: Record<string, string>,
): Promise<T> {
  const found = shell();
  if (!found) throw new Error(NOT_HERE);
  try {
    return (await found.invoke(command, args, headers ? { headers } : {})) as T;
  } catch (error) {
    throw new Error(errorText(error));
  }
}

// For the commands whose failures change nothing the page does.
export function invokeQuietly(command: string, args: unknown = {}, headers?: Record<string, string>): Promise<unknown> {
  return invoke(command, args, headers).catch(() => undefined);
}

// onclose runs once the native side has ended the channel, after its last message.
export function channel(onmessage: (message: unknown) => void, onclose: () => void = () => {}): NativeChannel {
  const found = shell();
  if (!found) throw new Error(NOT_HERE);
  return new found.Channel(onmessage, onclose);
}
