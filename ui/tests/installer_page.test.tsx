import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { InstallerRoot } from '../src/pages/installer/InstallerRoot';
import { INITIAL_VIEW, applyPayload } from '../src/pages/installer/installerState';
import type { InstallerStatePayload } from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});

// The payloads the application sends (the delivery bridge's installer state).
const ready = (extra: Partial<InstallerStatePayload> = {}): InstallerStatePayload => ({
  state: 'ready',
  title: 'Update available',
  subtitle: 'Install now or dismiss for this app session.',
  copy: 'Taviscor found an optional delivery manifest update for release r-2.',
  detail: null,
  canStart: true,
  canDismiss: true,
  ...extra,
});
const progress = (subtitle: string): InstallerStatePayload => ({
  state: 'progress',
  title: 'Installing',
  subtitle,
  copy: 'Installing components.',
  detail: null,
  canStart: false,
  canDismiss: false,
});

async function show(current: InstallerStatePayload | null = null): Promise<{ host: FakeHost; container: HTMLElement }> {
  const host = installFakeHost();
  host.answers.set('get_delivery_state', () => current);
  const { container } = render(<InstallerRoot />);
  await flush();
  return { host, container };
}

const stateOf = (container: HTMLElement) =>
  container.querySelector('[data-installer-state]')!.getAttribute('data-installer-state');
const buttons = (container: HTMLElement) => [...container.querySelectorAll('footer button')].map((b) => b.textContent);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const deliver = (host: FakeHost, payload: InstallerStatePayload) => act(() => host.deliver('delivery:state', payload));
const calls = (host: FakeHost, cmd: string) => host.invocations.filter((i) => i.cmd === cmd);
const indicator = (container: HTMLElement) => {
  const card = container.querySelector('[data-status-card]')!;
  if (card.querySelector('[role="status"]')) return 'spinner';
  return card.querySelector('[data-indicator]')?.getAttribute('data-indicator') ?? 'none';
};

afterEach(() => vi.restoreAllMocks());

describe('applying a payload', () => {
  it('keeps texts the payload leaves empty and always replaces detail and the permissions', () => {
    const withDetail = applyPayload(INITIAL_VIEW, { state: 'error', title: 'Failed', detail: 'boom', canStart: true });
    expect(withDetail).toMatchObject({ state: 'error', title: 'Failed', subtitle: 'Please wait.', detail: 'boom', canStart: true });
    expect(applyPayload(withDetail, { state: '', title: '', subtitle: 'Again' })).toEqual({
      ...withDetail,
      subtitle: 'Again',
      detail: null,
      canStart: false,
      canDismiss: false,
    });
    // The clearing payload changes no text.
    expect(applyPayload(withDetail, { state: null })).toMatchObject({ state: 'error', title: 'Failed', detail: null });
  });
});

describe('installer page', () => {
  it('opens checking, with the note and no buttons, and asks for the current state', async () => {
    const { host, container } = await show();
    expect(stateOf(container)).toBe('checking');
    expect(screen.getByText('Taviscor Delivery')).toBeTruthy();
    expect(screen.getByText('Preparing local runtime')).toBeTruthy();
    expect(screen.getByText('Checking for updates…')).toBeTruthy();
    expect(screen.getByText('Please wait.')).toBeTruthy();
    expect(screen.getByText(INITIAL_VIEW.copy)).toBeTruthy();
    expect(screen.getByText(/keeps this installer window focused/)).toBeTruthy();
    expect(indicator(container)).toBe('spinner');
    expect(buttons(container)).toEqual([]);
    expect(calls(host, 'get_delivery_state').map((c) => [c.args, c.arity])).toEqual([[{}, 2]]);
  });

  it.each([
    ['fails', () => Promise.reject('not managed')],
    ['answers null', () => null],
  ])('stays checking when get_delivery_state %s, until a payload comes', async (_name, answer) => {
    const host = installFakeHost();
    host.answers.set('get_delivery_state', answer);
    const { container } = render(<InstallerRoot />);
    await flush();
    expect(stateOf(container)).toBe('checking');
    deliver(host, progress('Downloading 1 of 3'));
    expect(stateOf(container)).toBe('progress');
    expect(screen.getByText('Downloading 1 of 3')).toBeTruthy();
  });

  it.each([
    [{ canStart: true, canDismiss: true }, ['Later', 'Start Installation']],
    [{ canStart: true, canDismiss: false }, ['Start Installation']],
    [{ canStart: false, canDismiss: true }, ['Later']],
    [{ canStart: false, canDismiss: false }, []],
  ])('a ready payload %j offers %j', async (permissions, expected) => {
    const { container } = await show(ready(permissions));
    expect(stateOf(container)).toBe('ready');
    expect(indicator(container)).toBe('ready');
    expect(screen.getByText('Update available')).toBeTruthy();
    expect(buttons(container)).toEqual(expected);
  });

  it('shows an unknown state with no indicator and no buttons', async () => {
    const { container } = await show(ready({ state: 'paused' }));
    expect(indicator(container)).toBe('none');
    expect(buttons(container)).toEqual([]);
  });

  it('keeps the title of a payload that has none, and brings the note back without detail', async () => {
    const { host, container } = await show(
      ready({ state: 'progress', detail: 'line one\nline two', canStart: false, canDismiss: false }),
    );
    const detail = container.querySelector('[data-installer-detail]')!;
    expect(detail.textContent).toBe('line one\nline two');
    expect(screen.queryByText(/keeps this installer window focused/)).toBeNull();
    deliver(host, { state: 'progress', title: '', subtitle: 'Step 2', copy: '' });
    expect(screen.getByText('Update available')).toBeTruthy();
    expect(screen.getByText('Step 2')).toBeTruthy();
    expect(container.querySelector('[data-installer-detail]')).toBeNull();
    expect(screen.getByText(/keeps this installer window focused/)).toBeTruthy();
  });

  it('"Start Installation" shows the installation texts before the application answers', async () => {
    const { host, container } = await show(ready());
    let answer: (value: null) => void = () => {};
    host.answers.set('confirm_delivery_install', () => new Promise((resolve) => (answer = resolve)));
    fireEvent.click(button('Start Installation'));
    expect(stateOf(container)).toBe('progress');
    expect(screen.getByText('Installation in progress')).toBeTruthy();
    expect(screen.getByText('Please keep this window open.')).toBeTruthy();
    expect(screen.getByText(/is installing or updating required local components before startup/)).toBeTruthy();
    expect(indicator(container)).toBe('spinner');
    expect(buttons(container)).toEqual([]);
    await flush();
    expect(calls(host, 'confirm_delivery_install').map((c) => c.args)).toEqual([{}]);
    answer(null);
    await flush();
    // Starting stays set: a later prompt's buttons are disabled.
    deliver(host, ready());
    expect(button('Later').disabled).toBe(true);
    expect(button('Start Installation').disabled).toBe(true);
  });

  it('writes a failed confirmation to the console and changes nothing else', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { host, container } = await show(ready());
    host.answers.set('confirm_delivery_install', () => Promise.reject('no prompt'));
    fireEvent.click(button('Start Installation'));
    await flush();
    expect(logged).toHaveBeenCalledWith('confirm_delivery_install failed:', 'no prompt');
    expect(stateOf(container)).toBe('progress');
    expect(buttons(container)).toEqual([]);
  });

  it('"Later" asks the application to dismiss, and a failure enables the buttons again', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { host } = await show(ready());
    let refuse: (reason: string) => void = () => {};
    host.answers.set('dismiss_delivery_update', () => new Promise((_resolve, reject) => (refuse = reject)));
    fireEvent.click(button('Later'));
    expect(button('Later').disabled).toBe(true);
    expect(button('Start Installation').disabled).toBe(true);
    await flush();
    expect(calls(host, 'dismiss_delivery_update').map((c) => c.args)).toEqual([{}]);
    refuse('gone');
    await flush();
    expect(logged).toHaveBeenCalledWith('dismiss_delivery_update failed:', 'gone');
    expect(button('Later').disabled).toBe(false);
    expect(button('Start Installation').disabled).toBe(false);
  });

  it('shows a failure with its detail and the rose status, and "Close" closes the window', async () => {
    const { host, container } = await show(progress('Downloading'));
    deliver(host, {
      state: 'error',
      title: 'Installation failed',
      subtitle: 'Taviscor could not finish.',
      copy: 'The delivery failed.',
      detail: 'artifact digest mismatch',
      canStart: false,
      canDismiss: false,
    });
    expect(indicator(container)).toBe('failed');
    expect(container.querySelector('[data-status-card]')!.className).toContain('#fda4af');
    expect(container.querySelector('footer')!.className).toContain('#f43f5e');
    expect(screen.getByText('The delivery failed.')).toBeTruthy();
    expect(container.querySelector('[data-installer-detail]')!.textContent).toBe('artifact digest mismatch');
    expect(buttons(container)).toEqual(['Close']);
    fireEvent.click(button('Close'));
    await flush();
    expect(host.operations).toContain('window:close');
  });

  it('stops listening when it unmounts', async () => {
    const host = installFakeHost();
    const { unmount } = render(<InstallerRoot />);
    await flush();
    expect([...host.listeners.values()].map((l) => l.event)).toEqual(['delivery:state']);
    unmount();
    await flush();
    expect(host.listeners.size).toBe(0);
  });
});
