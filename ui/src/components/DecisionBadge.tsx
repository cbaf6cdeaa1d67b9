import { accentColour, activityAccent } from './ActivityRow';
import { StatusBadge, type StatusTone } from './StatusBadge';
import { cn } from './cn';

// A stored allow or block decision (of an app, a host or a rule).
export type StoredDecision = 'allow' | 'block' | null | undefined;

// block: blocked, "blocked"; allow: safe, "allowed"; none: inactive, "unset".
export function storedDecision(decision: string | null | undefined): { tone: StatusTone; label: string } {
  if (decision === 'block') return { tone: 'blocked', label: 'blocked' };
  if (decision === 'allow') return { tone: 'safe', label: 'allowed' };
  return { tone: 'inactive', label: 'unset' };
}

export function DecisionBadge({ decision, className }: { decision: string | null | undefined; className?: string }) {
  const { tone, label } = storedDecision(decision);
  return <StatusBadge tone={tone} label={label} className={className} />;
}

// The colour of an audit's decision dot and rail: a block rose, else a high
// risk amber, else an encoded request indigo, else emerald.
export const auditAccent = activityAccent;

// The accent's fill, as ActivityRow draws it.
export const accentBackground = accentColour;

// The dot of an audit row, coloured by its decision and risk.
export function AuditDot({
  decision,
  riskLevel,
  className,
}: {
  decision: string;
  riskLevel: string;
  className?: string;
}) {
  const accent = auditAccent({ decision, risk_level: riskLevel });
  return (
    <span
      aria-hidden="true"
      data-accent={accent}
      className={cn('inline-block size-1.5 shrink-0 rounded-full', accentBackground[accent], className)}
    />
  );
}
