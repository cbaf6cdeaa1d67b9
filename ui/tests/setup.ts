import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

import { TEST_setPageHost } from '../src/lib/host';

// jsdom has no ResizeObserver; the anchored lists of the select boxes ask for one.
if (!('ResizeObserver' in globalThis)) {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

afterEach(() => {
  cleanup();
  TEST_setPageHost(null);
});
