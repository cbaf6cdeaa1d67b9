// What the decision pop-up reads from its address and shows: the variant,
// the outcome, the heading and one card per reason.

import type { AnalysisOutcome, DetectedEntity, ReasonDetail } from '../../lib/views';

export const SYSTEM_ERROR_TITLE = 'Taviscor System Error';
export const SYSTEM_ERROR_MESSAGE = 'Taviscor stopped protection because a system component became unavailable.';
export const INJECTION_DETAIL = 'A potential harmful injection was detected that could compromise system security';
const SNIPPET_CONTEXT = 12;

// Where the outcome comes from: the address itself, the application (an
// outcome too long for an address is held there for this window), or nowhere.
export type OutcomeSource = { kind: 'inline'; encoded: string } | { kind: 'held' } | { kind: 'none' };

export type PopupQuery =
  | { variant: 'system-error'; title: string; message: string }
  | { variant: 'decision'; requestId: string; outcome: OutcomeSource };

// Reads the page's query (URLSearchParams has percent-decoded it).
export function readPopupQuery(search: string): PopupQuery {
  const params = new URLSearchParams(search);
  if (params.get('system_error') === '1') {
    return {
      variant: 'system-error',
      title: params.get('title') || SYSTEM_ERROR_TITLE,
      message: params.get('message') || SYSTEM_ERROR_MESSAGE,
    };
  }
  const encoded = params.get('outcome');
  let outcome: OutcomeSource = { kind: 'none' };
  if (params.get('outcome_held') === '1') outcome = { kind: 'held' };
  else if (encoded !== null) outcome = { kind: 'inline', encoded };
  return { variant: 'decision', requestId: params.get('req_id') ?? '', outcome };
}

// Standard base64 of UTF-8 JSON, as the application writes the outcome into
// the address. Throws when any of the three layers is malformed.
export function decodeOutcome(encoded: string): AnalysisOutcome {
  const binary = atob(encoded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  return readOutcome(JSON.parse(text));
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// The outcome as the page uses it: reasons of the two known kinds, each
// member of the type the page reads. Throws on something that is not an
// outcome at all.
export function readOutcome(value: unknown): AnalysisOutcome {
  if (!isObject(value) || !Array.isArray(value.reasons)) throw new Error('not an analysis outcome');
  const reasons: ReasonDetail[] = [];
  for (const reason of value.reasons) {
    if (!isObject(reason)) continue;
    if (reason.type === 'injection') reasons.push({ type: 'injection', message: text(reason.message) });
    if (reason.type === 'sensitive') {
      const entities: DetectedEntity[] = (Array.isArray(reason.entities) ? reason.entities : [])
        .filter(isObject)
        .map((e) => ({
          entity_group: text(e.entity_group),
          word: text(e.word),
          score: number(e.score),
          start: number(e.start),
          end: number(e.end),
        }));
      reasons.push({ type: 'sensitive', entities });
    }
  }
  return {
    verdict: text(value.verdict),
    score: number(value.score),
    content: typeof value.content === 'string' ? value.content : null,
    reasons,
  };
}

export interface DecisionSummary {
  injection: boolean;
  sensitive: boolean;
  encodable: boolean;
  heading: string;
}

export function summarize(outcome: AnalysisOutcome): DecisionSummary {
  const injection = outcome.reasons.some((r) => r.type === 'injection');
  const sensitive = outcome.reasons.some((r) => r.type === 'sensitive');
  const encodable = outcome.reasons.some((r) => r.type === 'sensitive' && r.entities.length > 0);
  const heading = injection ? 'Prompt Alert Warning' : sensitive ? 'Data Breach Detected' : 'Security Alert';
  return { injection, sensitive, encodable, heading };
}

export function reasonTitle(reason: ReasonDetail): string {
  if (reason.type === 'injection') return reason.message || 'Prompt Injection detected';
  const groups = [...new Set(reason.entities.map((e) => e.entity_group))];
  return `Sensitive data: ${groups.join(', ')}`;
}

// A UTF-8 byte offset into `content` as an index of its UTF-16 code units.
// An offset inside a character moves to that character's end.
export function byteOffsetToIndex(content: string, offset: number): number {
  let bytes = 0;
  let index = 0;
  for (const char of content) {
    if (bytes >= offset) break;
    const point = char.codePointAt(0)!;
    bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    index += char.length;
  }
  return Math.min(index, content.length);
}

export interface Snippet {
  before: string;
  marked: string;
  after: string;
}

// The entity's span in `content` with up to twelve code units either side;
// offsets given in the wrong order mark the same span.
export function snippetOf(content: string, entity: DetectedEntity): Snippet {
  const x = byteOffsetToIndex(content, entity.start);
  const y = byteOffsetToIndex(content, entity.end);
  const a = Math.max(0, Math.min(x, y));
  const b = Math.max(x, y);
  return {
    before: content.slice(Math.max(0, a - SNIPPET_CONTEXT), a),
    marked: content.slice(a, b),
    after: content.slice(b, b + SNIPPET_CONTEXT),
  };
}

export type ReasonDetailBox = { kind: 'snippet'; snippet: Snippet } | { kind: 'text'; text: string } | null;

export function reasonDetail(reason: ReasonDetail, content: string | null | undefined): ReasonDetailBox {
  if (reason.type === 'injection') return { kind: 'text', text: INJECTION_DETAIL };
  const first = reason.entities[0];
  if (first && content) return { kind: 'snippet', snippet: snippetOf(content, first) };
  return null;
}
