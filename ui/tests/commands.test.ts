import { describe, expect, it } from 'vitest';

import * as commands from '../src/lib/commands';
import { errorText, TEST_setPageHost } from '../src/lib/host';
import { sampleCalls } from './command_calls';
import { installFakeHost } from './fake_host';

describe('command wrappers', () => {
  it('has one sample call per wrapper', () => {
    const wrappers = Object.keys(commands).filter((name) => name !== 'invoke').sort();
    expect(Object.keys(sampleCalls).sort()).toEqual(wrappers);
  });

  it('sends exactly one object to every command, {} when it takes no arguments', async () => {
    const host = installFakeHost();
    for (const call of Object.values(sampleCalls)) await call();
    expect(host.invocations).toHaveLength(Object.keys(sampleCalls).length);
    for (const { cmd, args, arity } of host.invocations) {
      expect(arity, cmd).toBe(2);
      expect(args, cmd).toBeTypeOf('object');
      expect(args, cmd).not.toBeNull();
    }
    const empty = host.invocations.filter((i) => Object.keys(i.args).length === 0).map((i) => i.cmd);
    expect(empty).toEqual(expect.arrayContaining(['get_status', 'start_proxy', 'exit_app', 'get_tray_window_view']));
  });

  it.each([
    {
      what: 'no page',
      call: () => commands.openDesktopWindow(),
      sent: { page: null, selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null },
    },
    {
      what: 'a page without a selection',
      call: () => commands.openDesktopWindow('audits'),
      sent: { page: 'audits', selectedAuditId: null, selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null },
    },
    {
      what: 'preview keys given',
      call: () => commands.openDesktopWindow('live-monitoring', null, 'live-7', 'request', 'preview-3'),
      sent: {
        page: 'live-monitoring',
        selectedAuditId: null,
        selectedLiveId: 'live-7',
        selectedPreviewType: null,
        selectedPreviewId: null,
      },
    },
  ])('open_desktop_window with $what', async ({ call, sent }) => {
    const host = installFakeHost();
    await call();
    expect(host.invocations[0]).toMatchObject({ cmd: 'open_desktop_window', args: sent });
    expect(Object.keys(host.invocations[0]!.args)).toEqual(Object.keys(sent));
  });

  it('get_live_monitoring_page_view sends null previews and every filter key', async () => {
    const host = installFakeHost();
    await commands.getLiveMonitoringPageView('live-1', 'request', 'p-1', { signal: null, status: 'done' }, {
      page: 1,
      page_size: 10,
    });
    await commands.getLiveMonitoringPageView(null, null, null, null, null);
    expect(host.invocations.map((i) => i.args)).toEqual([
      {
        selectedLiveId: 'live-1',
        selectedPreviewType: null,
        selectedPreviewId: null,
        filters: { signal: null, status: 'done' },
        pagination: { page: 1, page_size: 10 },
      },
      { selectedLiveId: null, selectedPreviewType: null, selectedPreviewId: null, filters: null, pagination: null },
    ]);
  });

  it('get_audits_page_view keeps the store keys inside its objects', async () => {
    const host = installFakeHost();
    await commands.getAuditsPageView(
      { app_name: 'Editor', host: null, audit_type: null, decision: 'allow' },
      null,
      { page: 0, page_size: 10 },
    );
    expect(host.invocations[0]!.args).toEqual({
      filters: { app_name: 'Editor', host: null, audit_type: null, decision: 'allow' },
      selectedAuditId: null,
      pagination: { page: 0, page_size: 10 },
    });
  });

  it('answers with the command result', async () => {
    const host = installFakeHost();
    host.answers.set('get_status', () => ({ state: 'running', message: null }));
    host.answers.set('is_dev_mode', () => true);
    await expect(commands.getStatus()).resolves.toEqual({ state: 'running', message: null });
    await expect(commands.isDevMode()).resolves.toBe(true);
  });

  it.each([
    { what: 'the error text', thrown: 'store is not open', text: 'store is not open' },
    { what: 'an error', thrown: new Error('the connection to the application is closed'), text: 'the connection to the application is closed' },
  ])('rejects with $what unchanged', async ({ thrown, text }) => {
    const host = installFakeHost();
    host.answers.set('start_proxy', () => {
      throw thrown;
    });
    await expect(commands.startProxy()).rejects.toBe(text);
  });

  it('rejects with a text outside the application', async () => {
    TEST_setPageHost(null);
    await expect(commands.getStatus()).rejects.toBe('the page runs outside the application');
  });

  it('error texts', () => {
    expect(errorText('plain')).toBe('plain');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText({ code: 3 })).toBe('{"code":3}');
    expect(errorText(undefined)).toBe('unknown error');
  });
});
