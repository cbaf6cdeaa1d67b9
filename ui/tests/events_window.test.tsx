import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { emitBlockDecision, useEvent } from '../src/lib/events';
import { PageRoot } from '../src/lib/mount';
import { DRAG_EXEMPT, dragRegion, openUrl } from '../src/lib/window';
import { installFakeHost } from './fake_host';

const flush = () => act(async () => {});

function Listener({ onPayload }: { onPayload: (payload: unknown) => void }) {
  useEvent('bootstrap:state', onPayload);
  return null;
}

describe('events', () => {
  it('listens while mounted and stops on unmount', async () => {
    const host = installFakeHost();
    const seen: unknown[] = [];
    const view = render(<Listener onPayload={(p) => seen.push(p)} />);
    await flush();
    expect([...host.listeners.values()].map((l) => l.event)).toEqual(['bootstrap:state']);
    host.deliver('bootstrap:state', { stage: 'ready' });
    host.deliver('delivery:state', { phase: 'x' });
    expect(seen).toEqual([{ stage: 'ready' }]);
    view.unmount();
    await flush();
    expect(host.listeners.size).toBe(0);
    expect(host.unlistened).toHaveLength(1);
  });

  it('undoes a registration that completes after unmount', async () => {
    const host = installFakeHost();
    host.holdListens = true;
    const seen: unknown[] = [];
    const view = render(<Listener onPayload={(p) => seen.push(p)} />);
    await flush();
    view.unmount();
    host.releaseListens();
    await flush();
    host.deliver('bootstrap:state', { stage: 'ready' });
    expect(seen).toEqual([]);
    expect(host.listeners.size).toBe(0);
  });

  it('emits the decision on the request\'s own event', async () => {
    const host = installFakeHost();
    await emitBlockDecision('01HZX', 'encode');
    expect(host.emitted).toEqual([{ event: 'block-decision://01HZX', payload: 'encode' }]);
  });
});

describe('window', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the window 100 ms after the page mounts', async () => {
    const host = installFakeHost();
    render(<PageRoot>page</PageRoot>);
    await act(async () => vi.advanceTimersByTime(99));
    expect(host.operations).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(host.operations).toEqual(['window:show']);
  });

  it('does not show a window whose page unmounted first', async () => {
    const host = installFakeHost();
    const view = render(<PageRoot>page</PageRoot>);
    view.unmount();
    await act(async () => vi.advanceTimersByTime(500));
    expect(host.operations).toEqual([]);
  });

  it('opens links through the shell', async () => {
    const host = installFakeHost();
    await openUrl('https://example.test/help');
    expect(host.operations).toEqual(['shell:open https://example.test/help']);
  });
});

describe('drag regions', () => {
  const header = (
    <header data-testid="header">
      <span data-testid="plain">Taviscor</span>
      <button type="button" data-testid="button">
        <svg data-testid="in-button" />
      </button>
      <span role="switch" aria-checked="false" data-testid="switch" />
      <span data-no-drag="true" data-testid="no-drag" />
      <a href="#x" data-testid="link">link</a>
      <input data-testid="input" />
      <label data-testid="label">label</label>
    </header>
  );

  // Which presses start dragging, per header kind.
  const cases: { region: keyof typeof DRAG_EXEMPT; drags: string[] }[] = [
    { region: 'tray', drags: ['header', 'plain', 'link', 'input', 'label'] },
    { region: 'enrollment', drags: ['header', 'plain', 'label'] },
    { region: 'wizard', drags: ['header', 'plain'] },
  ];

  it.each(cases)('$region header', async ({ region, drags }) => {
    const host = installFakeHost();
    const view = render(<div onMouseDown={dragRegion(DRAG_EXEMPT[region])}>{header}</div>);
    const targets = ['header', 'plain', 'button', 'in-button', 'switch', 'no-drag', 'link', 'input', 'label'];
    const dragged: string[] = [];
    for (const id of targets) {
      const before = host.operations.length;
      fireEvent.mouseDown(view.getByTestId(id), { button: 0 });
      await flush();
      if (host.operations.length > before) dragged.push(id);
    }
    expect(dragged).toEqual(drags);
  });
});
