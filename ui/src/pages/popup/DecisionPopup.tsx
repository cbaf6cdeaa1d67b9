import { useEffect, useLayoutEffect, useState, type ReactNode } from 'react';
import { CircleX, GripVertical, ShieldCheck, TriangleAlert } from 'lucide-react';

import { Button, Panel, cn } from '../../components';
import { getDecisionPopupOutcome } from '../../lib/commands';
import { emitBlockDecision, type BlockDecision } from '../../lib/events';
import type { AnalysisOutcome, ReasonDetail } from '../../lib/views';
import { closeWindow, startDragging } from '../../lib/window';
import {
  decodeOutcome,
  readOutcome,
  readPopupQuery,
  reasonDetail,
  reasonTitle,
  summarize,
  type OutcomeSource,
  type PopupQuery,
} from './decision';

const ignore = () => {};

type Loaded = { status: 'waiting' } | { status: 'ready'; outcome: AnalysisOutcome } | { status: 'unreadable' };

function initialOutcome(source: OutcomeSource): Loaded {
  if (source.kind === 'none' || source.kind === 'held') return { status: 'waiting' };
  try {
    return { status: 'ready', outcome: decodeOutcome(source.encoded) };
  } catch {
    return { status: 'unreadable' };
  }
}

// The page of "popup.html": a held request's decision ("block-alert-" + id,
// previews too) or a system error ("system-error-" + id). Which one, and
// what it shows, is fixed by the address when the page mounts. The window
// is transparent around the card.
export function DecisionPopup() {
  const [query] = useState<PopupQuery>(() => readPopupQuery(window.location.search));

  useLayoutEffect(() => {
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
  }, []);

  return (
    <div className="flex h-full items-center justify-center p-4">
      {query.variant === 'system-error' ? (
        <SystemError title={query.title} message={query.message} />
      ) : (
        <Decision requestId={query.requestId} source={query.outcome} />
      )}
    </div>
  );
}

function Card({ children, view }: { children: ReactNode; view: string }) {
  return (
    <div
      data-popup-view={view}
      className="flex max-h-full w-full max-w-[560px] flex-col overflow-hidden rounded-2xl border border-white/10 bg-[var(--surface-popup)] text-white"
      style={{ boxShadow: '0 20px 50px rgba(0,0,0,0.5)' }}
    >
      {children}
    </div>
  );
}

type Tint = 'rose' | 'amber';
const tints: Record<Tint, string> = {
  rose: 'bg-[#f43f5e]/15 text-[#fb7185]',
  amber: 'bg-[#f59e0b]/15 text-[#fcd34d]',
};

function Header({ icon, tint, heading, subtitle }: { icon: ReactNode; tint: Tint; heading: string; subtitle: string }) {
  return (
    <header className="flex shrink-0 items-center gap-3 border-b border-white/6 px-5 py-4">
      <button
        type="button"
        aria-label="Move window"
        data-drag-handle=""
        onMouseDown={(event) => {
          if (event.button === 0) startDragging().catch(ignore);
        }}
        className="flex size-6 shrink-0 cursor-grab items-center justify-center rounded-full text-white/20 transition-colors hover:text-white/50"
      >
        <GripVertical aria-hidden="true" className="size-4" />
      </button>
      <div className={cn('flex size-10 shrink-0 items-center justify-center rounded-xl', tints[tint])}>{icon}</div>
      <div className="min-w-0">
        <h1 className="m-0 text-[13px] font-semibold text-white">{heading}</h1>
        <p className="m-0 mt-0.5 text-[11px] text-white/45">{subtitle}</p>
      </div>
    </header>
  );
}

function Body({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div className={cn('taviscor-scrollbar max-h-[70vh] overflow-y-auto px-5 py-4', className)}>{children}</div>
  );
}

function Footer({ children }: { children: ReactNode }) {
  return (
    <footer className="flex shrink-0 items-center justify-end gap-2 border-t border-white/6 px-5 py-4">{children}</footer>
  );
}

function SystemError({ title, message }: { title: string; message: string }) {
  return (
    <Card view="system-error">
      <Header
        icon={<TriangleAlert aria-hidden="true" className="size-5" />}
        tint="rose"
        heading={title}
        subtitle="Taviscor System Error"
      />
      <Body>
        <Panel padding="lg">
          <p className="m-0 text-[13px] leading-6 text-white/70">{message}</p>
        </Panel>
      </Body>
      <Footer>
        <Button variant="destructive" onClick={() => closeWindow().catch(ignore)}>
          Close
        </Button>
      </Footer>
    </Card>
  );
}

function Decision({ requestId, source }: { requestId: string; source: OutcomeSource }) {
  const [loaded, setLoaded] = useState<Loaded>(() => initialOutcome(source));

  // An outcome too long for the address: the application holds it for this window.
  useEffect(() => {
    if (source.kind !== 'held') return;
    let mounted = true;
    getDecisionPopupOutcome().then(
      (json) => {
        let next: Loaded = { status: 'unreadable' };
        try {
          next = { status: 'ready', outcome: readOutcome(JSON.parse(json)) };
        } catch {
          // left unreadable
        }
        if (mounted) setLoaded(next);
      },
      () => {
        if (mounted) setLoaded({ status: 'unreadable' });
      },
    );
    return () => {
      mounted = false;
    };
  }, [source.kind]);

  // The application takes the first answer, applies it and closes the
  // window; the page stays as it is until then.
  const answer = (decision: BlockDecision) => {
    if (requestId === '') return;
    emitBlockDecision(requestId, decision).catch(ignore);
  };

  if (loaded.status === 'waiting') return <Waiting />;
  if (loaded.status === 'unreadable') return <Unreadable onBlock={() => answer('block')} />;

  const { outcome } = loaded;
  const summary = summarize(outcome);
  return (
    <Card view="decision">
      <Header
        icon={
          summary.injection ? (
            <CircleX aria-hidden="true" className="size-5" />
          ) : (
            <TriangleAlert aria-hidden="true" className="size-5" />
          )
        }
        tint={summary.injection ? 'rose' : 'amber'}
        heading={summary.heading}
        subtitle="Taviscor Popup"
      />
      <Body className="flex flex-col gap-3">
        {outcome.reasons.map((reason, index) => (
          <ReasonCard key={index} number={index + 1} reason={reason} content={outcome.content} />
        ))}
      </Body>
      <Footer>
        <Button variant="ghost" onClick={() => answer('ignore')}>
          Continue anyway
        </Button>
        <Button variant="destructive" onClick={() => answer('block')}>
          Block Request
        </Button>
        {summary.encodable && (
          <Button onClick={() => answer('encode')}>
            <ShieldCheck aria-hidden="true" />
            Apply Changes
          </Button>
        )}
      </Footer>
    </Card>
  );
}

function ReasonCard({ number, reason, content }: { number: number; reason: ReasonDetail; content?: string | null }) {
  const detail = reasonDetail(reason, content);
  return (
    <Panel data-reason={reason.type} className="flex items-start gap-3">
      <span
        className={cn(
          'flex size-7 shrink-0 items-center justify-center rounded-lg text-[12px] font-semibold',
          tints[reason.type === 'injection' ? 'rose' : 'amber'],
        )}
      >
        {number}
      </span>
      <div className="min-w-0 flex-1">
        <p className="m-0 text-[13px] font-medium break-words text-white">{reasonTitle(reason)}</p>
        {detail && (
          <div
            data-reason-detail=""
            className="mt-3 rounded-2xl border border-white/6 bg-black/20 px-3 py-2 font-mono text-[11px] break-words whitespace-pre-wrap text-white/55"
          >
            {detail.kind === 'text' ? (
              detail.text
            ) : (
              <>
                {'...'}
                {detail.snippet.before}
                <mark className="bg-transparent text-[#fcd34d]">{detail.snippet.marked}</mark>
                {detail.snippet.after}
                {'...'}
              </>
            )}
          </div>
        )}
      </div>
    </Panel>
  );
}

// No outcome (yet): the application decides block when no answer comes.
function Waiting() {
  return (
    <Card view="waiting">
      <header className="shrink-0 border-b border-white/6 px-5 py-4">
        <p className="m-0 text-[14px] text-white/65">Taviscor Alert</p>
      </header>
      <Body>
        <Panel padding="lg">
          <p className="m-0 text-[14px] text-white/65">Analyzing...</p>
        </Panel>
      </Body>
    </Card>
  );
}

// An outcome that cannot be read: nothing to show, so nothing to let through;
// blocking at once spares the person the wait for the time-out.
function Unreadable({ onBlock }: { onBlock: () => void }) {
  return (
    <Card view="unreadable">
      <Header
        icon={<TriangleAlert aria-hidden="true" className="size-5" />}
        tint="amber"
        heading="Security Alert"
        subtitle="Taviscor Popup"
      />
      <Body>
        <Panel padding="lg">
          <p className="m-0 text-[13px] leading-6 text-white/70">
            The details of this alert could not be read. Without an answer the request is blocked.
          </p>
        </Panel>
      </Body>
      <Footer>
        <Button variant="destructive" onClick={onBlock}>
          Block Request
        </Button>
      </Footer>
    </Card>
  );
}
