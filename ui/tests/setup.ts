import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

import { TEST_setPageHost } from '../src/lib/host';

afterEach(() => {
  cleanup();
  TEST_setPageHost(null);
});
