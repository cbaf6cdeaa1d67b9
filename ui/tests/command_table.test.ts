// The command layer held against the application's own command table
// (printed by the program TAVISCOR_COMMAND_TABLE_PROGRAM names; ctest sets
// it): every wrapper calls a command the application has, with exactly the
// argument keys it declares, and inside objects only members it reads.

import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';

import { sampleCalls } from './command_calls';
import { installFakeHost } from './fake_host';

interface TableEntry {
  run: string;
  arguments: Record<string, string[]> | null;
}

const program = process.env.TAVISCOR_COMMAND_TABLE_PROGRAM;

function applicationTable(): Record<string, TableEntry> {
  const text = execFileSync(program!, { encoding: 'utf8' });
  return (JSON.parse(text) as { commands: Record<string, TableEntry> }).commands;
}

// What each wrapper sends, from the wrappers themselves.
async function sentObjects() {
  const host = installFakeHost();
  const sent: { wrapper: string; cmd: string; args: Record<string, unknown> }[] = [];
  for (const [wrapper, call] of Object.entries(sampleCalls)) {
    const before = host.invocations.length;
    await call();
    expect(host.invocations.length - before, wrapper).toBe(1);
    const { cmd, args } = host.invocations[before]!;
    sent.push({ wrapper, cmd, args });
  }
  return sent;
}

// Every difference between what the pages send and what the table declares.
export function differences(
  table: Record<string, TableEntry>,
  sent: { wrapper: string; cmd: string; args: Record<string, unknown> }[],
): string[] {
  const found: string[] = [];
  for (const { wrapper, cmd, args } of sent) {
    const entry = table[cmd];
    if (!entry) {
      found.push(`${wrapper}: the application has no command ${cmd}`);
      continue;
    }
    if (!entry.arguments) {
      found.push(`${wrapper}: ${cmd} declares no arguments in the application's table`);
      continue;
    }
    const declared = Object.keys(entry.arguments).sort();
    const keys = Object.keys(args).sort();
    for (const key of keys.filter((k) => !declared.includes(k))) found.push(`${cmd}: sends ${key}, not declared`);
    for (const key of declared.filter((k) => !keys.includes(k))) found.push(`${cmd}: declares ${key}, not sent`);
    for (const [key, members] of Object.entries(entry.arguments)) {
      const value = args[key];
      if (members.length === 0 || value === null || typeof value !== 'object' || Array.isArray(value)) continue;
      for (const member of Object.keys(value).filter((m) => !members.includes(m))) {
        found.push(`${cmd}: sends ${key}.${member}, which the command does not read`);
      }
    }
  }
  return found;
}

describe.runIf(program)("the application's command table", () => {
  it('has every command the layer calls, with exactly its argument keys', async () => {
    const table = applicationTable();
    const sent = await sentObjects();
    expect(differences(table, sent)).toEqual([]);
    // Every command the table declares arguments for is one the layer calls.
    const called = new Set(sent.map((s) => s.cmd));
    const declared = Object.entries(table).filter(([, entry]) => entry.arguments).map(([name]) => name);
    expect(declared.filter((name) => !called.has(name))).toEqual([]);
  });

  it('would notice a renamed command, key or member', async () => {
    const table = applicationTable();
    const sent = await sentObjects();
    const rename = (from: string, to: string) =>
      sent.map((s) => {
        const args = JSON.parse(JSON.stringify(s.args).replaceAll(`"${from}":`, `"${to}":`));
        return { ...s, cmd: s.cmd === from ? to : s.cmd, args };
      });
    expect(differences(table, rename('get_status', 'get_proxy_status'))).toEqual([
      'getStatus: the application has no command get_proxy_status',
    ]);
    expect(differences(table, rename('selectedAuditId', 'selectedAudit'))).toEqual(
      expect.arrayContaining(['get_audits_page_view: sends selectedAudit, not declared']),
    );
    expect(differences(table, rename('page_size', 'pageSize'))).toEqual(
      expect.arrayContaining(['get_audits_page_view: sends pagination.pageSize, which the command does not read']),
    );
  });
});
