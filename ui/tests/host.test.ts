import { afterEach, describe, expect, it } from 'vitest';

import { pageHost, TEST_setPageHost } from '../src/lib/host';
import { FakeHost } from './fake_host';

// Pages served by the development server load the bridge from the page host
// their window's address names, and from nowhere else.
describe('the page host bridge', () => {
  afterEach(() => {
    window.location.hash = '';
    window.sessionStorage.clear();
    document.head.querySelectorAll('script').forEach((script) => script.remove());
  });

  it('is the one the built page loaded', async () => {
    const host = new FakeHost();
    TEST_setPageHost(host);
    await expect(pageHost()).resolves.toBe(host);
  });

  it.each(['evil.example:80', '127.0.0.1.evil.example:80', '127.0.0.1:80/x', '127.0.0.1:123456', 'localhost:80'])(
    'refuses the address %s',
    async (address) => {
      window.location.hash = `taviscor-ticket=t&taviscor-host=${encodeURIComponent(address)}`;
      await expect(pageHost()).rejects.toThrow('the page host address is not a loopback address');
      expect(document.head.querySelector('script')).toBeNull();
    },
  );

  it('loads the bridge from the loopback page host', () => {
    window.location.hash = 'taviscor-ticket=t&taviscor-host=127.0.0.1:43117';
    void pageHost().catch(() => {});
    expect(document.head.querySelector('script')?.getAttribute('src')).toBe('http://127.0.0.1:43117/__taviscor/bridge.js');
  });

  it('fails outside the application', async () => {
    await expect(pageHost()).rejects.toThrow('the page runs outside the application');
  });
});
