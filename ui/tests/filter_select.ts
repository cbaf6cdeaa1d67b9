// Driving the dashboard's select boxes in jsdom.

import { act, fireEvent, screen } from '@testing-library/react';

// Opens the select box captioned `label` and picks `option`.
export async function chooseFilter(label: string, option: string) {
  fireEvent.click(document.querySelector(`[data-filter="${label}"]`) as HTMLElement);
  fireEvent.click(await screen.findByRole('option', { name: option }));
  await act(async () => {});
}
