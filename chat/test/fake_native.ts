// A stand-in for the framework's global script object: commands answered from a table, calls
// recorded, channels reachable by the test.

type Handler = (args: any, headers?: Record<string, string>) => unknown;

export interface Call {
  command: string;
  args: any;
  headers?: Record<string, string>;
}

export class FakeChannel {
  static made: FakeChannel[] = [];
  readonly id = `channel-${FakeChannel.made.length + 1}`;
  constructor(
    readonly onmessage: (message: unknown) => void,
    readonly onclose: () => void = () => {},
  ) {
    FakeChannel.made.push(this);
  }
  toJSON() {
    return { $channel: this.id };
  }
}

export interface FakeNative {
  calls: Call[];
  handlers: Record<string, Handler>;
  named(command: string): Call[];
}

export function installNative(handlers: Record<string, Handler> = {}): FakeNative {
  FakeChannel.made = [];
  const native: FakeNative = {
    calls: [],
    handlers,
    named: (command) => native.calls.filter((call) => call.command === command),
  };
  const invoke = async (command: string, args: unknown, options?: { headers?: Record<string, string> }) => {
    native.calls.push({ command, args, headers: options?.headers });
    const handler = native.handlers[command];
    if (!handler) return null;
    return handler(args, options?.headers);
  };
  Object.defineProperty(window, "quenderlyShell", {
    configurable: true,
    value: { invoke, Channel: FakeChannel },
  });
  return native;
}

export function removeNative(): void {
  delete (window as { quenderlyShell?: unknown }).quenderlyShell;
}

// Lets pending promise callbacks run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function lastChannel(): FakeChannel {
  return FakeChannel.made[FakeChannel.made.length - 1];
}
