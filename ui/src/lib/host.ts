// The page host's page-side interface (window.taviscorHost): commands, events
// and the page's own window over one socket to the application.
//
// The built pages load it as a plain script before their module runs. Pages
// served by the development server load it from the page host that the
// window's address names ("taviscor-host" in the fragment, kept for reloads).

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
  windowLabel: string | null;
}

export type Unlisten = () => Promise<void>;

export interface PageHost {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<Unlisten>;
  emit(event: string, payload: unknown): Promise<unknown>;
  currentWindow: {
    show(): Promise<unknown>;
    close(): Promise<unknown>;
    startDragging(): Promise<unknown>;
  };
  shell: { open(path: string): Promise<unknown> };
}

declare global {
  interface Window {
    taviscorHost?: PageHost;
  }
}

const HOST_KEY = 'taviscor-host';

let loading: Promise<PageHost> | null = null;

// The development server's pages: the page host's address from the window's
// address, or from an earlier load of this tab.
function developmentHostAddress(): string | null {
  const fromFragment = new URLSearchParams(window.location.hash.slice(1)).get(HOST_KEY);
  return fromFragment ?? window.sessionStorage.getItem(HOST_KEY);
}

function loadBridge(address: string): Promise<PageHost> {
  if (!/^127\.0\.0\.1:\d{1,5}$/.test(address)) {
    return Promise.reject(new Error('the page host address is not a loopback address'));
  }
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = `http://${address}/__taviscor/bridge.js`;
    script.onload = () => (window.taviscorHost ? resolve(window.taviscorHost) : reject(new Error('no page host')));
    script.onerror = () => reject(new Error('the page host cannot be reached'));
    document.head.appendChild(script);
  });
}

// The page host, once it is there. Fails when the page runs outside the
// application.
export function pageHost(): Promise<PageHost> {
  if (window.taviscorHost) return Promise.resolve(window.taviscorHost);
  if (!loading) {
    const address = developmentHostAddress();
    loading = address ? loadBridge(address) : Promise.reject(new Error('the page runs outside the application'));
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// The text a failed call shows: the application's error text unchanged.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === null || reason === undefined) return 'unknown error';
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

// Tests install a stand-in host; null removes it.
export function TEST_setPageHost(host: PageHost | null): void {
  loading = null;
  if (host) window.taviscorHost = host;
  else delete window.taviscorHost;
}
