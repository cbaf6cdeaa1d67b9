// The page's own window, and links opened in the default browser. A failed
// window operation is not reported.

import { useEffect, type MouseEvent } from 'react';

import { pageHost } from './host';

export const SHOW_DELAY_MS = 100;

export async function showWindow(): Promise<void> {
  await (await pageHost()).currentWindow.show();
}

export async function closeWindow(): Promise<void> {
  await (await pageHost()).currentWindow.close();
}

export async function startDragging(): Promise<void> {
  await (await pageHost()).currentWindow.startDragging();
}

// Loads the page's document again (the settings page after a development
// reset).
export function reloadPage(): void {
  window.location.reload();
}

// Opens `url` in the default browser (the application admits web, mail and
// telephone links only).
export async function openUrl(url: string): Promise<void> {
  await (await pageHost()).shell.open(url);
}

const ignore = () => {};

// The windows are created hidden: each page shows its own 100 ms after it
// mounts (not at all when it unmounts first).
export function useShowWindowAfterMount(): void {
  useEffect(() => {
    const timer = window.setTimeout(() => {
      showWindow().catch(ignore);
    }, SHOW_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);
}

// What a header's drag region leaves alone: a mouse-down on (or inside) one
// of these does not move the window.
export const DRAG_EXEMPT = {
  tray: 'button, [role="switch"], [data-no-drag="true"]',
  enrollment: 'button, [role="switch"], [data-no-drag="true"], a, input, textarea, select, [role="button"]',
  wizard: 'button, [role="switch"], [data-no-drag="true"], a, input, textarea, select, [role="button"], label',
} as const;

// A mouse-down handler that starts dragging the window unless the press
// lands on an element matching `exempt`.
export function dragRegion(exempt: string) {
  return (event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    const target = event.target;
    const hit = target instanceof Element ? target.closest(exempt) : null;
    if (hit && event.currentTarget.contains(hit)) return;
    startDragging().catch(ignore);
  };
}
