import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import type { PoliciesPageView, PolicyRuleSummaryView } from '../src/lib/views';
import { PoliciesPage } from '../src/pages/dashboard/PoliciesPage';
import { parseScope } from '../src/pages/dashboard/policies/AddRuleDialog';
import { installFakeHost, type FakeHost } from './fake_host';
import { policyRule, registryItem } from './policy_fixtures';

const flush = () => act(async () => {});

const item = registryItem;
const rule = (id: string, kind: string, key: string, extra: Partial<PolicyRuleSummaryView> = {}) =>
  policyRule(kind, key, { id, policy_set_id: 'set-a', ...extra });

function policiesView(overrides: Partial<PoliciesPageView> = {}): PoliciesPageView {
  return {
    policy_sets: [
      { id: 'set-a', name: 'Default', enabled: true, rule_count: 1 },
      { id: 'set-b', name: 'Work', enabled: false, rule_count: 0 },
    ],
    rules: [rule('r1', 'host', 'blocked.example.com')],
    discovered: [
      item('host', 'a.example.com'),
      item('host', 'b.example.com'),
      item('app', 'com.example.chat', { display_name: 'Chat' }),
    ],
    policy_defaults: [{ request_kind: 'plain_network_request', effect: 'default_allow', updated_at: 1 }],
    ...overrides,
  };
}

async function showPage(view: PoliciesPageView): Promise<FakeHost> {
  const host = installFakeHost();
  host.answers.set('get_policies_page_view', () => view);
  render(<PoliciesPage />);
  await flush();
  return host;
}

const calls = (host: FakeHost, cmd: string) => host.invocations.filter((i) => i.cmd === cmd).map((i) => i.args);
const dialog = () => screen.getByRole('dialog');

describe('PoliciesPage', () => {
  it('shows "Loading" with the error text before the first view', async () => {
    const host = installFakeHost();
    host.answers.set('get_policies_page_view', () => {
      throw 'database operation failed';
    });
    render(<PoliciesPage />);
    await flush();
    expect(screen.getByText('Loading')).toBeTruthy();
    expect(screen.getByText('database operation failed')).toBeTruthy();
  });

  it('keeps the last view under the "Action Failed" banner when a refresh fails', async () => {
    const host = await showPage(policiesView());
    host.answers.set('get_policies_page_view', () => {
      throw 'database operation failed';
    });
    await act(async () => host.deliver('policies_updated', { request_kind: 'plain_network_request' }));
    await flush();
    expect(screen.getByText('Action Failed')).toBeTruthy();
    expect(screen.getByText('database operation failed')).toBeTruthy();
    expect(screen.getByText('Needs Retry')).toBeTruthy();
    expect(screen.getByText('blocked.example.com')).toBeTruthy();
  });

  it('shows the five defaults, a missing one as "Block", only the network default editable', async () => {
    const host = await showPage(policiesView());
    const network = document.querySelector('[data-default="plain_network_request"]') as HTMLElement;
    expect(within(network).getByText('Allow')).toBeTruthy();
    const tools = document.querySelector('[data-default="mcp_tools_call"]') as HTMLElement;
    expect(tools.getAttribute('title')).toBe('Coming soon.');
    expect(within(tools).getByText('Coming soon')).toBeTruthy();
    expect(within(tools).getByRole('switch').getAttribute('aria-checked')).toBe('false');
    expect((within(tools).getByRole('switch') as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(within(network).getByRole('switch'));
    await flush();
    expect(calls(host, 'update_policy_default')).toEqual([{ requestKind: 'plain_network_request', effect: 'default_block' }]);
    // Followed by a re-read of the view.
    expect(calls(host, 'get_policies_page_view').length).toBe(2);
  });

  it('toggles a set without selecting it, and selects a set by its card', async () => {
    const host = await showPage(policiesView());
    const work = document.querySelector('[data-set-card="set-b"]') as HTMLElement;
    fireEvent.click(within(work).getByRole('switch'));
    await flush();
    expect(calls(host, 'toggle_policy_set')).toEqual([{ policySetId: 'set-b', enabled: true }]);
    expect(document.querySelector('[data-rule-set]')?.getAttribute('data-rule-set')).toBe('set-a');
    fireEvent.click(work);
    expect(document.querySelector('[data-rule-set]')?.getAttribute('data-rule-set')).toBe('set-b');
    expect(screen.getByText('No rules in this set')).toBeTruthy();
  });

  it('changes a block rule to allow by removing it and creating it again; a failed change is not re-read', async () => {
    const scoped = rule('r2', 'app', 'com.example.chat', {
      display_name: 'Chat',
      scope_key: 'api.example.com',
      scope_kind: 'host',
    });
    const host = await showPage(policiesView({ rules: [scoped] }));
    const row = document.querySelector('[data-rule="r2"]') as HTMLElement;
    expect(within(row).getByText('Applies when Chat reaches api.example.com.')).toBeTruthy();
    expect(within(row).getByText('Scoped to host')).toBeTruthy();
    expect(within(row).queryByText('Block')).toBeNull();
    fireEvent.click(within(row).getByText('Allow'));
    await flush();
    expect(calls(host, 'remove_policy_rule')).toEqual([{ ruleId: 'r2' }]);
    expect(calls(host, 'create_policy_rule')).toEqual([
      {
        policySetId: 'set-a',
        matchJson: { registry_key: 'com.example.chat', registry_kind: 'app', scope_key: 'api.example.com', scope_kind: 'host' },
        effect: 'allow',
      },
    ]);
    expect(calls(host, 'get_policies_page_view').length).toBe(2);
    // The row's buttons did not open the drawer.
    expect(screen.queryByText('Rule Detail')).toBeNull();

    host.answers.set('remove_policy_rule', () => {
      throw 'database is locked';
    });
    fireEvent.click(within(row).getByLabelText('Remove rule'));
    await flush();
    expect(calls(host, 'get_policies_page_view').length).toBe(2);
    expect(screen.queryByText('database is locked')).toBeNull();
  });

  it('opens the coverage drawer for a rule and closes it when the rule is gone', async () => {
    const wildcard = rule('w', 'host', '*.example.com');
    const exact = rule('e', 'host', 'c.example.com', { effect: 'allow' });
    const view = policiesView({ rules: [wildcard, exact] });
    const host = await showPage(view);
    fireEvent.click(document.querySelector('[data-rule="w"]') as HTMLElement);
    const drawer = dialog();
    expect(within(drawer).getByText('Rule Detail')).toBeTruthy();
    expect(within(drawer).getByText('Wildcard or namespace')).toBeTruthy();
    expect(within(drawer).getByText('a.example.com')).toBeTruthy();
    expect(within(drawer).getByText('b.example.com')).toBeTruthy();
    expect(within(drawer).getByText('c.example.com')).toBeTruthy();
    expect(within(drawer).getByText('No broader wildcard in this set covers this rule.')).toBeTruthy();

    host.answers.set('get_policies_page_view', () => ({ ...view, rules: [exact] }));
    await act(async () => host.deliver('policies_updated', null));
    await flush();
    expect(screen.queryByText('Rule Detail')).toBeNull();
  });
});

describe('AddRuleDialog', () => {
  async function openDialog(view = policiesView()) {
    const host = await showPage(view);
    fireEvent.click(screen.getAllByRole('button', { name: 'Add Rule' })[0]!);
    await flush();
    return host;
  }
  const sentence = (which: string) => dialog().querySelector(`[data-sentence="${which}"]`) as HTMLButtonElement;

  it('opens on BLOCK, host mode, the registry panel, REGISTRY and a disabled ALL', async () => {
    await openDialog();
    expect(within(dialog()).getByRole('button', { name: 'BLOCK' }).getAttribute('aria-pressed')).toBe('true');
    expect(within(dialog()).getByRole('tab', { name: 'Host' }).getAttribute('aria-selected')).toBe('true');
    expect(within(dialog()).getByPlaceholderText('Search host')).toBeTruthy();
    expect(sentence('subject').textContent).toBe('REGISTRY');
    expect(sentence('scope').textContent).toBe('ALL');
    expect(sentence('scope').disabled).toBe(true);
    expect(sentence('scope').title).toBe('Choose a registry first. Scope becomes selectable once matching discovery exists.');
  });

  it('asks for a subject before it sends anything', async () => {
    const host = await openDialog();
    fireEvent.click(within(dialog()).getByRole('tab', { name: 'App' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Add Rule' }));
    await flush();
    expect(within(dialog()).getByText('Choose a app from discovery.')).toBeTruthy();
    expect(calls(host, 'create_policy_rule')).toEqual([]);
  });

  it('sends a host wildcard scoped on an app with the chosen effect', async () => {
    const host = await openDialog();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'ALLOW' }));
    fireEvent.click(within(dialog()).getByRole('tab', { name: 'Wildcard' }));
    const row = within(dialog()).getByText('*.example.com').closest('tr') as HTMLElement;
    expect(within(row).getByText('2 hosts')).toBeTruthy();
    expect(within(row).getByText('a.example.com · b.example.com')).toBeTruthy();
    fireEvent.click(row);
    expect(sentence('subject').textContent).toBe('*.example.com');
    fireEvent.click(sentence('scope'));
    expect(within(dialog()).getByText('Choose one app scope or keep all.')).toBeTruthy();
    fireEvent.click(within(dialog()).getByText('Chat').closest('tr') as HTMLElement);
    expect(sentence('scope').textContent).toBe('com.example.chat');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Add Rule' }));
    await flush();
    expect(calls(host, 'create_policy_rule')).toEqual([
      {
        policySetId: 'set-a',
        matchJson: { registry_key: '*.example.com', registry_kind: 'host', scope_key: 'com.example.chat', scope_kind: 'app' },
        effect: 'allow',
      },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('refuses a match that exists in any set; another scope is a new match', async () => {
    const other = rule('r9', 'host', 'a.example.com', { policy_set_id: 'set-b' });
    const host = await openDialog(policiesView({ rules: [other] }));
    fireEvent.click(within(dialog()).getByText('a.example.com').closest('tr') as HTMLElement);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Add Rule' }));
    await flush();
    expect(within(dialog()).getByText('A rule with the same match already exists in this workspace.')).toBeTruthy();
    expect(calls(host, 'create_policy_rule')).toEqual([]);

    fireEvent.click(sentence('scope'));
    fireEvent.click(within(dialog()).getByText('Chat').closest('tr') as HTMLElement);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Add Rule' }));
    await flush();
    expect(calls(host, 'create_policy_rule').length).toBe(1);
  });

  it('shows a failed creation unchanged and stays open', async () => {
    const host = await openDialog();
    const text = 'wildcard rules are not supported for registry kind: app';
    host.answers.set('create_policy_rule', () => {
      throw text;
    });
    fireEvent.click(within(dialog()).getByText('a.example.com').closest('tr') as HTMLElement);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Add Rule' }));
    await flush();
    expect(within(dialog()).getByRole('alert').textContent).toBe(text);
    expect(within(dialog()).getByRole('button', { name: 'Add Rule' })).toBeTruthy();
  });

  it('keeps the scope disabled for a host rule when no app is known', async () => {
    await openDialog(policiesView({ discovered: [item('host', 'a.example.com')], rules: [] }));
    fireEvent.click(within(dialog()).getByText('a.example.com').closest('tr') as HTMLElement);
    expect(sentence('subject').textContent).toBe('a.example.com');
    expect(sentence('scope').disabled).toBe(true);
  });

  it.each([
    ['host:api.example.com', { kind: 'host', key: 'api.example.com' }],
    ['app:urn:app:chat', { kind: 'app', key: 'urn:app:chat' }],
    ['app:', null],
    ['mcp_tool:fs.read', null],
    [null, null],
  ])('scope text %j splits into %j', (text, parsed) => expect(parseScope(text)).toEqual(parsed));
});
