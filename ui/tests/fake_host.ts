// A stand-in for the page host's page interface: records what a page asks
// for and answers commands from `answers`.

import type { HostEvent, PageHost, Unlisten } from '../src/lib/host';
import { TEST_setPageHost } from '../src/lib/host';

export interface Invocation {
  cmd: string;
  args: Record<string, unknown>;
  // How many arguments the page passed (a command always gets exactly one object).
  arity: number;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeHost implements PageHost {
  invocations: Invocation[] = [];
  emitted: { event: string; payload: unknown }[] = [];
  operations: string[] = [];
  listeners = new Map<number, { event: string; handler: (event: HostEvent) => void }>();
  unlistened: number[] = [];
  answers = new Map<string, Answer>();
  private nextListener = 1;
  private pendingListens: (() => void)[] = [];
  // When true, listen() resolves only on releaseListens().
  holdListens = false;

  invoke(...call: unknown[]): Promise<unknown> {
    const [cmd, args] = call as [string, Record<string, unknown>];
    this.invocations.push({ cmd, args, arity: call.length });
    const answer = this.answers.get(cmd);
    try {
      return Promise.resolve(answer ? answer(args) : null);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten> {
    const id = this.nextListener++;
    const register = () => this.listeners.set(id, { event, handler });
    const unlisten: Unlisten = async () => {
      this.listeners.delete(id);
      this.unlistened.push(id);
    };
    if (!this.holdListens) {
      register();
      return Promise.resolve(unlisten);
    }
    return new Promise((resolve) => {
      this.pendingListens.push(() => {
        register();
        resolve(unlisten);
      });
    });
  }

  releaseListens(): void {
    for (const release of this.pendingListens.splice(0)) release();
  }

  // Delivers `payload` to every listener of `event`.
  deliver(event: string, payload: unknown): void {
    for (const listener of this.listeners.values()) {
      if (listener.event === event) listener.handler({ event, payload, windowLabel: null });
    }
  }

  emit(event: string, payload: unknown): Promise<unknown> {
    this.emitted.push({ event, payload });
    return Promise.resolve(null);
  }

  currentWindow = {
    show: () => this.operation('window:show'),
    close: () => this.operation('window:close'),
    startDragging: () => this.operation('window:start_dragging'),
  };

  shell = { open: (path: string) => this.operation(`shell:open ${path}`) };

  private operation(name: string): Promise<unknown> {
    this.operations.push(name);
    return Promise.resolve(null);
  }
}

export function installFakeHost(): FakeHost {
  const host = new FakeHost();
  TEST_setPageHost(host);
  return host;
}
