import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';

import '../theme/theme.css';
import { useShowWindowAfterMount } from './window';

// Every page: mounted once per document load, its window shown 100 ms later.
export function PageRoot({ children }: { children: ReactNode }) {
  useShowWindowAfterMount();
  return <>{children}</>;
}

// Mounts `page` into the document's "root" element.
export function mountPage(page: ReactNode): void {
  const element = document.getElementById('root');
  if (!element) throw new Error('the document has no root element');
  createRoot(element).render(
    <StrictMode>
      <PageRoot>{page}</PageRoot>
    </StrictMode>,
  );
}
