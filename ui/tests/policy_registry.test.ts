import { describe, expect, it } from 'vitest';

import {
  broaderRules,
  countLine,
  coveredIdentities,
  displayLabel,
  isWildcard,
  kindIcon,
  kindLabel,
  matchesPattern,
  narrowerRules,
  registryCatalogue,
  ruleDescription,
  ruleGroups,
  ruleHint,
  ruleMatch,
  ruleMeta,
  ruleScope,
  sameMatch,
  scopeOptions,
  wildcardSuggestions,
} from '../src/pages/dashboard/policies/registry';
import { policyRule, registryItem } from './policy_fixtures';

const item = registryItem;
const rule = policyRule;

describe('kinds', () => {
  it.each([
    ['app', 'App', 'monitor'],
    ['host', 'Host', 'globe'],
    ['mcp_server', 'MCP Server', 'bot'],
    ['mcp_tool', 'MCP Tool', 'workflow'],
    ['native_tool', 'Native Tool', 'radio'],
    ['toString', 'toString', null],
  ])('%s is %s with the %s icon', (kind, label, icon) => {
    expect(kindLabel(kind)).toBe(label);
    expect(kindIcon(kind)).toBe(icon);
  });
});

describe('display label', () => {
  it.each([
    [{ key: 'com.example.chat', display_name: '  Chat  ' }, 'Chat'],
    [{ key: 'com.example.chat', display_name: '   ' }, 'com.example.chat'],
    [{ key: 'api.example.com', display_name: null }, 'api.example.com'],
    [{ key: 'api.example.com' }, 'api.example.com'],
  ])('%j shows %s', (named, label) => expect(displayLabel(named)).toBe(label));
});

describe('wildcard matcher', () => {
  it.each([
    ['*', 'anything', true],
    ['*.example.com', 'a.example.com', true],
    ['*.example.com', 'x.y.example.com', true],
    ['*.example.com', 'example.com', false],
    ['*.example.com', 'badexample.com', false],
    ['a.b.*', 'a.b.c', true],
    ['a.b.*', 'a.b.c.d', true],
    ['a.b.*', 'a.b', false],
    ['a.b.*', 'a.bc', false],
    ['api.example.com', 'api.example.com', true],
    ['api.example.com', 'www.api.example.com', false],
  ])('%s against %s: %s', (pattern, key, matches) => {
    expect(matchesPattern(pattern, key)).toBe(matches);
  });

  it('tells wildcards by their star', () => {
    expect([isWildcard('*.example.com'), isWildcard('fs.*'), isWildcard('example.com')]).toEqual([true, true, false]);
  });
});

describe('rule matches', () => {
  it('carry the scope only when both of its parts are set', () => {
    expect(ruleMatch(rule('host', 'api.example.com'))).toEqual({ registry_key: 'api.example.com', registry_kind: 'host' });
    expect(ruleMatch(rule('host', 'api.example.com', { scope_key: 'com.example.chat', scope_kind: 'app' }))).toEqual({
      registry_key: 'api.example.com',
      registry_kind: 'host',
      scope_key: 'com.example.chat',
      scope_kind: 'app',
    });
    expect(ruleMatch(rule('host', 'api.example.com', { scope_key: 'com.example.chat' }))).toEqual({
      registry_key: 'api.example.com',
      registry_kind: 'host',
    });
  });

  it.each([
    [{ registry_key: 'a.test', registry_kind: 'host' }, { registry_key: 'a.test', registry_kind: 'app' }, true],
    [{ registry_key: 'a.test', registry_kind: 'host' }, { registry_key: 'b.test', registry_kind: 'host' }, false],
    [
      { registry_key: 'a.test', registry_kind: 'host', scope_key: 'com.x.y', scope_kind: 'app' },
      { registry_key: 'a.test', registry_kind: 'host' },
      false,
    ],
    [
      { registry_key: 'a.test', registry_kind: 'host', scope_key: 'com.x.y', scope_kind: 'app' },
      { registry_key: 'a.test', registry_kind: 'host', scope_key: 'com.x.y', scope_kind: 'app' },
      true,
    ],
  ])('%j and %j are the same: %s', (a, b, same) => expect(sameMatch(a, b)).toBe(same));
});

describe('catalogue and scope options', () => {
  it('adds the keys only rules name and sorts by kind, then label', () => {
    const discovered = [
      item('host', 'b.example.com'),
      item('app', 'com.example.zed', { display_name: 'Zed' }),
      item('host', 'a.example.com', { display_name: 'Alpha' }),
    ];
    const rules = [rule('app', 'com.example.chat', { display_name: 'Chat' }), rule('host', 'b.example.com')];
    const catalogue = registryCatalogue(discovered, rules);
    expect(catalogue.map((entry) => entry.key)).toEqual(['com.example.chat', 'com.example.zed', 'a.example.com', 'b.example.com']);
    expect(catalogue[0]!.id).toBe('rule-app-com.example.chat');
    expect(
      scopeOptions([...catalogue, { id: 't', key: 'fs.read', kind: 'mcp_tool', display_name: null, description: null }]),
    ).toEqual([
      { key: 'com.example.chat', kind: 'app', label: 'Chat' },
      { key: 'com.example.zed', kind: 'app', label: 'Zed' },
      { key: 'a.example.com', kind: 'host', label: 'Alpha' },
      { key: 'b.example.com', kind: 'host', label: 'b.example.com' },
    ]);
  });
});

describe('wildcard suggestions', () => {
  it('promote a parent domain that two hosts share', () => {
    const suggestions = wildcardSuggestions([item('host', 'b.example.com'), item('host', 'a.example.com'), item('host', 'c.other.com')]);
    expect(suggestions).toEqual([
      {
        key: '*.example.com',
        label: '*.example.com',
        kind: 'host',
        members: ['a.example.com', 'b.example.com'],
        examples: ['a.example.com', 'b.example.com'],
        description: 'Matches observed subdomains under example.com.',
      },
    ]);
  });

  it('take every parent of a longer host, but never a bare domain', () => {
    const suggestions = wildcardSuggestions([
      item('host', 'api.eu.example.com'),
      item('host', 'web.eu.example.com'),
      item('host', 'example.com'),
      item('host', 'other.com'),
    ]);
    expect(suggestions.map((s) => [s.key, s.members.length])).toEqual([['*.eu.example.com', 2]]);
  });

  it('promote tool namespaces, the biggest first', () => {
    const suggestions = wildcardSuggestions([
      item('mcp_tool', 'fs.read'),
      item('mcp_tool', 'fs.write'),
      item('mcp_tool', 'fs.dir.list'),
      item('mcp_tool', 'fs'),
      item('native_tool', 'a.b.c'),
      item('native_tool', 'a.b.d'),
      item('app', 'com.example.one'),
      item('app', 'com.example.two'),
    ]);
    expect(suggestions.map((s) => [s.kind, s.key, s.members])).toEqual([
      ['mcp_tool', 'fs.*', ['fs.dir.list', 'fs.read', 'fs.write']],
      ['native_tool', 'a.*', ['a.b.c', 'a.b.d']],
      ['native_tool', 'a.b.*', ['a.b.c', 'a.b.d']],
    ]);
    expect(suggestions[0]!.description).toBe('Matches observed MCP Tool entries in this namespace.');
  });

  it('keep three examples and count a key once', () => {
    const keys = ['d.x.test', 'a.x.test', 'c.x.test', 'b.x.test', 'a.x.test'];
    const [only] = wildcardSuggestions(keys.map((key, i) => ({ ...item('host', key), id: `h${i}` })));
    expect(only!.members).toEqual(['a.x.test', 'b.x.test', 'c.x.test', 'd.x.test']);
    expect(only!.examples).toEqual(['a.x.test', 'b.x.test', 'c.x.test']);
  });

  it('give nothing for a lone key', () => {
    expect(wildcardSuggestions([item('host', 'c.other.com'), item('mcp_tool', 'fs')])).toEqual([]);
  });
});

describe('count line', () => {
  it.each([
    [[], 'No entries yet.'],
    [[{ kind: 'app' }, { kind: 'host' }, { kind: 'host' }], '2 Host · 1 App'],
    [[{ kind: 'mcp_tool' }, { kind: 'app' }, { kind: 'app' }, { kind: 'mcp_tool' }, { kind: 'host' }], '2 MCP Tool · 2 App · 1 Host'],
  ])('%j reads %s', (items, line) => expect(countLine(items)).toBe(line));
});

describe('rule row texts', () => {
  const chat = { display_name: 'Chat' };
  it.each([
    [rule('app', 'com.example.chat', chat), 'Matches requests from Chat.', 'Exact', 'Key: com.example.chat', 'Any'],
    [rule('host', 'api.example.com'), 'Matches requests to api.example.com.', 'Exact', null, 'Any'],
    [rule('mcp_server', 'github'), 'Matches sessions against github.', 'Exact', null, 'Any'],
    [rule('mcp_tool', 'fs.read'), 'Matches calls to fs.read.', 'Exact', null, 'Any'],
    [rule('native_tool', 'shell.run'), 'Matches calls to shell.run.', 'Exact', null, 'Any'],
    [
      rule('host', '*.example.com', { display_name: '*.example.com' }),
      'Broader host pattern promoted from repeated discovery.',
      'Wildcard',
      null,
      'Any',
    ],
    [
      rule('host', 'api.example.com', { scope_key: 'com.example.chat', scope_kind: 'app' }),
      'Applies when com.example.chat reaches api.example.com.',
      'Scoped to app',
      'App scope: com.example.chat',
      'App: com.example.chat',
    ],
    [
      rule('app', 'com.example.chat', { ...chat, scope_key: 'api.example.com', scope_kind: 'host' }),
      'Applies when Chat reaches api.example.com.',
      'Scoped to host',
      'Host scope: api.example.com',
      'Host: api.example.com',
    ],
    [
      rule('mcp_tool', 'fs.read', { scope_key: 'com.example.chat', scope_kind: 'app' }),
      'Applies when com.example.chat uses fs.read.',
      'Scoped to app',
      'App scope: com.example.chat',
      'App: com.example.chat',
    ],
  ])('%j', (r, description, hint, meta, scope) => {
    expect([ruleDescription(r), ruleHint(r), ruleMeta(r), ruleScope(r)]).toEqual([description, hint, meta, scope]);
  });

  it('groups a set in order, leaving empty groups out', () => {
    const rules = [
      rule('mcp_tool', 'fs.read'),
      rule('host', 'api.example.com', { scope_key: 'com.example.chat', scope_kind: 'app' }),
      rule('app', 'com.example.chat'),
    ];
    expect(ruleGroups(rules).map((g) => [g.title, g.rules.map((r) => r.registry_key)])).toEqual([
      ['Apps & Hosts', ['com.example.chat']],
      ['Tool Calls', ['fs.read']],
      ['Scoped Rules', ['api.example.com']],
    ]);
  });
});

describe('coverage', () => {
  const wildcard = rule('host', '*.example.com');
  const exact = rule('host', 'a.example.com');
  const other = rule('app', 'com.example.chat');
  const set = [wildcard, exact, other];

  it('lists the observed identities and sibling rules a pattern covers', () => {
    const discovered = [item('host', 'b.example.com'), item('host', 'example.com'), item('app', 'x.example.com')];
    expect(coveredIdentities(wildcard, discovered)).toEqual(['b.example.com']);
    expect(narrowerRules(wildcard, set)).toEqual(['a.example.com']);
    expect(broaderRules(exact, set)).toEqual(['*.example.com']);
    expect(broaderRules(wildcard, set)).toEqual([]);
    expect(narrowerRules(exact, set)).toEqual([]);
  });
});
