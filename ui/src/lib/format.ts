// The formatting rules of the dashboard window's pages. Numbers use the
// "en-US" number format; times use the user's locale and the machine's time
// zone.

const latencyFormat = new Intl.NumberFormat('en-US', { minimumFractionDigits: 0, maximumFractionDigits: 1 });
const percentFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const scoreFormat = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const countFormat = new Intl.NumberFormat('en-US');

const isNumber = (value: unknown): value is number => typeof value === 'number' && !Number.isNaN(value);

// 1234.56 gives "1,234.6ms"; none or not a number gives "0ms".
export function formatLatency(ms: number | null | undefined): string {
  return isNumber(ms) ? `${latencyFormat.format(ms)}ms` : '0ms';
}

// Local time, two-digit hour and minute.
export function formatClockTime(unixMs: number): string {
  return new Date(unixMs).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

// Local date in the medium style, time in the short style.
export function formatDateTime(unixMs: number): string {
  return new Date(unixMs).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// A ratio 0..1 as a whole percentage: 0.5 gives "50%", 1.2 gives "120%".
export function formatPercent(ratio: number): string {
  return `${percentFormat.format(isNumber(ratio) ? ratio * 100 : 0)}%`;
}

// Two fraction digits; none gives "0.00".
export function formatScore(score: number | null | undefined): string {
  return isNumber(score) ? scoreFormat.format(score) : '0.00';
}

// A count with thousands separators.
export function formatCount(count: number): string {
  return countFormat.format(isNumber(count) ? count : 0);
}

// "mcp" gives "MCP", "a2a" gives "A2A"; otherwise underscores become blanks
// and each word starts upper-case (tool_call gives "Tool Call").
export function wordLabel(identifier: string | null | undefined): string {
  const text = identifier ?? '';
  if (text === 'mcp') return 'MCP';
  if (text === 'a2a') return 'A2A';
  return text
    .replace(/_/g, ' ')
    .split(' ')
    .map((word) => (word === '' ? word : word[0]!.toUpperCase() + word.slice(1)))
    .join(' ');
}

// `count` + " " + `noun`, with an "s" unless the count is 1 ("1 audit", "3 audits").
export function countOf(count: number, noun: string): string {
  return `${count} ${plural(count, noun)}`;
}

// `noun` with an "s" unless `count` is 1.
export function plural(count: number, noun: string): string {
  return count === 1 ? noun : `${noun}s`;
}
