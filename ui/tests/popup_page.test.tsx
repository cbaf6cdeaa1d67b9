import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { PopupRoot } from '../src/pages/popup/PopupRoot';
import { byteOffsetToIndex, readPopupQuery, snippetOf } from '../src/pages/popup/decision';
import type { AnalysisOutcome, DetectedEntity, ReasonDetail } from '../src/lib/views';
import { installFakeHost, type FakeHost } from './fake_host';

const flush = () => act(async () => {});

// The application's address encoding: standard base64 of the UTF-8 JSON,
// then every byte but the unreserved ones as %XX.
function percentEncode(text: string): string {
  return [...new TextEncoder().encode(text)]
    .map((b) => (/[A-Za-z0-9\-._~]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`))
    .join('');
}
function encodeOutcome(outcome: unknown): string {
  const bytes = new TextEncoder().encode(JSON.stringify(outcome));
  return btoa(String.fromCharCode(...bytes));
}

function openAt(query: string) {
  window.history.replaceState(null, '', `/popup.html?${query}`);
}

function decisionAt(outcome: unknown, requestId = 'flow-1-123') {
  openAt(`req_id=${percentEncode(requestId)}&outcome=${percentEncode(encodeOutcome(outcome))}`);
}

const entity = (entity_group: string, start: number, end: number, word = ''): DetectedEntity => ({
  entity_group,
  word,
  score: 0.9,
  start,
  end,
});
const injection = (message: string): ReasonDetail => ({ type: 'injection', message });
const sensitive = (...entities: DetectedEntity[]): ReasonDetail => ({ type: 'sensitive', entities });
const outcomeOf = (reasons: ReasonDetail[], content: string | null = 'send jane@example.com the file'): AnalysisOutcome => ({
  verdict: 'block',
  score: 0.9,
  content,
  reasons,
});

async function show(): Promise<{ host: FakeHost; container: HTMLElement }> {
  const host = installFakeHost();
  const { container } = render(<PopupRoot />);
  await flush();
  return { host, container };
}

const heading = () => screen.getByRole('heading', { level: 1 }).textContent;
const buttons = () => screen.getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent);
const cardTitles = (container: HTMLElement) =>
  [...container.querySelectorAll('[data-reason] p')].map((p) => p.textContent);
const details = (container: HTMLElement) =>
  [...container.querySelectorAll('[data-reason-detail]')].map((d) => d.textContent);

afterEach(() => window.history.replaceState(null, '', '/'));

describe('decision summary and cards', () => {
  it.each([
    {
      name: 'an injection with an empty message',
      reasons: [injection('')],
      heading: 'Prompt Alert Warning',
      titles: ['Prompt Injection detected'],
      encode: false,
      tint: 'rose',
    },
    {
      name: 'sensitive data of groups PER, PER, MISC',
      reasons: [sensitive(entity('PER', 5, 9), entity('PER', 10, 14), entity('MISC', 0, 4))],
      heading: 'Data Breach Detected',
      titles: ['Sensitive data: PER, MISC'],
      encode: true,
      tint: 'amber',
    },
    {
      name: 'sensitive data without entities',
      reasons: [sensitive()],
      heading: 'Data Breach Detected',
      titles: ['Sensitive data: '],
      encode: false,
      tint: 'amber',
    },
    {
      name: 'both kinds',
      reasons: [sensitive(entity('EMAIL', 5, 21)), injection('Ignore previous instructions')],
      heading: 'Prompt Alert Warning',
      titles: ['Sensitive data: EMAIL', 'Ignore previous instructions'],
      encode: true,
      tint: 'rose',
    },
    { name: 'no reasons', reasons: [], heading: 'Security Alert', titles: [], encode: false, tint: 'amber' },
  ])('$name', async ({ reasons, heading: expected, titles, encode, tint }) => {
    decisionAt(outcomeOf(reasons));
    const { container } = await show();
    expect(heading()).toBe(expected);
    expect(screen.getByText('Taviscor Popup')).toBeTruthy();
    expect(cardTitles(container)).toEqual(titles);
    const expectedButtons = ['Move window', 'Continue anyway', 'Block Request', ...(encode ? ['Apply Changes'] : [])];
    expect(buttons()).toEqual(expectedButtons);
    const icon = container.querySelector('header > div') as HTMLElement;
    expect(icon.className).toContain(tint === 'rose' ? '#f43f5e' : '#f59e0b');
  });

  it('numbers the cards and gives each its detail box', async () => {
    decisionAt(outcomeOf([injection('Direct injection'), sensitive(entity('EMAIL', 5, 21)), sensitive()]));
    const { container } = await show();
    const badges = [...container.querySelectorAll('[data-reason] > span')];
    expect(badges.map((b) => b.textContent)).toEqual(['1', '2', '3']);
    expect(badges[0]!.className).toContain('#f43f5e');
    expect(badges[1]!.className).toContain('#f59e0b');
    expect(details(container)).toEqual([
      'A potential harmful injection was detected that could compromise system security',
      '...send jane@example.com the file...',
    ]);
    expect(container.querySelector('mark')!.textContent).toBe('jane@example.com');
  });

  it('shows no snippet when the outcome has no content', async () => {
    decisionAt(outcomeOf([sensitive(entity('EMAIL', 5, 21))], null));
    const { container } = await show();
    expect(details(container)).toEqual([]);
    expect(buttons()).toContain('Apply Changes');
  });
});

describe('snippets', () => {
  const content = 'abcdefghijklmnopqrstuvwxyz0123456789';
  it.each([
    ['at the start: nothing before', entity('X', 0, 3), { before: '', marked: 'abc', after: 'defghijklmno' }],
    ['at the end: nothing after', entity('X', 33, 36), { before: 'vwxyz0123456', marked: '789', after: '' }],
    ['in the wrong order: the same span', entity('X', 20, 14), { before: 'cdefghijklmn', marked: 'opqrst', after: 'uvwxyz012345' }],
    ['past the end: clipped', entity('X', 30, 99), { before: 'stuvwxyz0123', marked: '456789', after: '' }],
  ])('%s', (_name, e, expected) => {
    expect(snippetOf(content, e)).toEqual(expected);
  });

  it('counts UTF-8 bytes, so accented letters and emoji before the entity move nothing', () => {
    // "é" is 2 bytes, "😀" 4 bytes and two code units.
    const text = 'Café 😀 for Zoë Müller today';
    const start = new TextEncoder().encode('Café 😀 for ').length;
    const end = start + new TextEncoder().encode('Zoë Müller').length;
    expect(snippetOf(text, entity('PER', start, end)).marked).toBe('Zoë Müller');
  });

  it('moves an offset inside a character to its end', () => {
    expect(byteOffsetToIndex('éa', 1)).toBe(1);
    expect(byteOffsetToIndex('😀a', 2)).toBe(2);
    expect(byteOffsetToIndex('abc', 99)).toBe(3);
    expect(byteOffsetToIndex('abc', -4)).toBe(0);
  });
});

describe('answers', () => {
  it('emits each answer on the request id, twice when pressed twice', async () => {
    decisionAt(outcomeOf([sensitive(entity('EMAIL', 5, 21))]), 'flow:a/b-17');
    const { host } = await show();
    fireEvent.click(screen.getByText('Continue anyway'));
    fireEvent.click(screen.getByText('Apply Changes'));
    fireEvent.click(screen.getByText('Block Request'));
    fireEvent.click(screen.getByText('Block Request'));
    await flush();
    expect(host.emitted).toEqual([
      { event: 'block-decision://flow:a/b-17', payload: 'ignore' },
      { event: 'block-decision://flow:a/b-17', payload: 'encode' },
      { event: 'block-decision://flow:a/b-17', payload: 'block' },
      { event: 'block-decision://flow:a/b-17', payload: 'block' },
    ]);
    // The page neither closes nor changes: the application closes the window.
    expect(host.operations.filter((o) => o !== 'window:show')).toEqual([]);
    expect((screen.getByText('Block Request') as HTMLButtonElement).disabled).toBe(false);
  });

  it('emits nothing without a request id', async () => {
    openAt(`outcome=${percentEncode(encodeOutcome(outcomeOf([injection('x')])))}`);
    const { host } = await show();
    fireEvent.click(screen.getByText('Block Request'));
    fireEvent.click(screen.getByText('Continue anyway'));
    await flush();
    expect(host.emitted).toEqual([]);
  });

  it('starts dragging from the handle only', async () => {
    decisionAt(outcomeOf([injection('x')]));
    const { host } = await show();
    fireEvent.mouseDown(screen.getByLabelText('Move window'), { button: 0 });
    fireEvent.mouseDown(screen.getByRole('heading', { level: 1 }), { button: 0 });
    await flush();
    expect(host.operations).toEqual(['window:start_dragging']);
  });
});

describe('the outcome from the address', () => {
  it('decodes base64 whose text carries "+", "/" and "=" through percent-encoding', async () => {
    // "???" and ">>>" give "/" and "+"; the padding comes with the length.
    let content = '???>>>~~ ü';
    while (!encodeOutcome(outcomeOf([sensitive(entity('MISC', 0, 2))], content)).endsWith('=')) content += 'x';
    const outcome = outcomeOf([sensitive(entity('MISC', 0, 2))], content);
    const encoded = encodeOutcome(outcome);
    expect(encoded).toMatch(/\+/);
    expect(encoded).toMatch(/\//);
    expect(encoded).toMatch(/=$/);
    decisionAt(outcome);
    const { container } = await show();
    expect(container.querySelector('mark')!.textContent).toBe('??');
  });

  it('waits with "Analyzing..." when there is no outcome', async () => {
    openAt('req_id=flow-1-2');
    const { container, host } = await show();
    expect(container.querySelector('[data-popup-view]')!.getAttribute('data-popup-view')).toBe('waiting');
    expect(screen.getByText('Taviscor Alert')).toBeTruthy();
    expect(screen.getByText('Analyzing...')).toBeTruthy();
    expect(screen.queryAllByRole('button')).toEqual([]);
    expect(host.invocations).toEqual([]);
  });

  it('asks the application for a held outcome, and calls nothing else', async () => {
    openAt('req_id=flow-1-2&outcome_held=1');
    const host = installFakeHost();
    host.answers.set('get_decision_popup_outcome', () => JSON.stringify(outcomeOf([injection('Held reason')])));
    const { container } = render(<PopupRoot />);
    await flush();
    expect(cardTitles(container)).toEqual(['Held reason']);
    expect(host.invocations.map((i) => [i.cmd, i.args, i.arity])).toEqual([['get_decision_popup_outcome', {}, 2]]);
  });

  it.each([
    ['not base64', 'outcome=%25%25%25'],
    ['not UTF-8', `outcome=${percentEncode(btoa('\xff\xfe'))}`],
    ['not JSON', `outcome=${percentEncode(btoa('{nope'))}`],
    ['not an outcome', `outcome=${percentEncode(btoa('[1,2]'))}`],
  ])('an outcome that is %s offers only "Block Request"', async (_name, query) => {
    openAt(`req_id=r-1&${query}`);
    const { host, container } = await show();
    expect(container.querySelector('[data-popup-view]')!.getAttribute('data-popup-view')).toBe('unreadable');
    expect(screen.queryByText('Continue anyway')).toBeNull();
    fireEvent.click(screen.getByText('Block Request'));
    await flush();
    expect(host.emitted).toEqual([{ event: 'block-decision://r-1', payload: 'block' }]);
  });

  it('a held outcome the application no longer has is unreadable', async () => {
    openAt('req_id=r-1&outcome_held=1');
    const host = installFakeHost();
    host.answers.set('get_decision_popup_outcome', () => {
      throw 'no outcome is held for this window';
    });
    const { container } = render(<PopupRoot />);
    await flush();
    expect(container.querySelector('[data-popup-view]')!.getAttribute('data-popup-view')).toBe('unreadable');
  });

  it('makes the document background transparent', async () => {
    decisionAt(outcomeOf([]));
    await show();
    expect(document.body.style.background).toBe('transparent');
    expect(document.documentElement.style.background).toBe('transparent');
  });
});

describe('the system-error pop-up', () => {
  it.each([
    ['system_error=1&title=&message=', 'Taviscor System Error', 'Taviscor stopped protection because a system component became unavailable.'],
    ['system_error=1', 'Taviscor System Error', 'Taviscor stopped protection because a system component became unavailable.'],
    ['system_error=1&title=Proxy%20down&message=It%20stopped%20%2B%20more', 'Proxy down', 'It stopped + more'],
  ])('%s', (query, title, message) => {
    expect(readPopupQuery(`?${query}`)).toEqual({ variant: 'system-error', title, message });
  });

  it('shows the title and message and closes with "Close"', async () => {
    openAt('system_error=1&title=Proxy%20down&message=The%20proxy%20stopped.&req_id=ignored');
    const { host } = await show();
    expect(heading()).toBe('Proxy down');
    expect(screen.getByText('Taviscor System Error')).toBeTruthy();
    expect(screen.getByText('The proxy stopped.')).toBeTruthy();
    fireEvent.click(screen.getByText('Close'));
    await flush();
    expect(host.operations).toContain('window:close');
    expect(host.emitted).toEqual([]);
    expect(host.invocations).toEqual([]);
  });
});
