import { useState, type ReactNode } from 'react';
import { Check, CircleCheck, FileCheck2, KeyRound, LockKeyhole, Network, Shield, type LucideIcon } from 'lucide-react';

import { Button, cn } from '../components';
import {
  runOnboardingCertificateSetup,
  runOnboardingHelperSetup,
  runOnboardingNetworkExtensionSetup,
} from '../lib/commands';
import { DRAG_EXEMPT, dragRegion, openUrl } from '../lib/window';
import { BootstrapFrame, Eyebrow } from './BootstrapFrame';

// The maker's website, where the legal documents live.
export const LEGAL_SITE = 'https://taviscor.com';

interface Step {
  title: string;
  icon: LucideIcon;
  heroTitle: string;
  heroText: string;
  run?: () => Promise<unknown>;
}

export const STEPS: readonly Step[] = [
  {
    title: 'Introduction',
    icon: Shield,
    heroTitle: 'Taviscor starts with an explicit local setup.',
    heroText: 'Taviscor needs a short local setup before it can inspect AI traffic on this device.',
  },
  {
    title: 'Setup Helper',
    icon: KeyRound,
    heroTitle: 'Install the Taviscor helper.',
    heroText: 'Taviscor needs its local helper to apply the system-level changes required for setup.',
    run: runOnboardingHelperSetup,
  },
  {
    title: 'Network CA',
    icon: LockKeyhole,
    heroTitle: 'Trust the local mitmproxy CA.',
    heroText: 'Taviscor needs to trust the local certificate it uses for secure traffic inspection.',
    run: runOnboardingCertificateSetup,
  },
  {
    title: 'Network Extension',
    icon: Network,
    heroTitle: 'Trigger network extension approval.',
    heroText: 'Taviscor needs the network extension once so macOS can complete the required approval flow.',
    run: runOnboardingNetworkExtensionSetup,
  },
  {
    title: 'Finishing Up',
    icon: FileCheck2,
    heroTitle: 'Review the legal documents and close onboarding.',
    heroText: 'One last step: review the legal documents and confirm both required acknowledgements.',
  },
];

const LAST = STEPS.length - 1;

// The legal documents of the last step, each to be acknowledged.
type LegalDocument = 'terms' | 'privacy';
type Acknowledged = Record<LegalDocument, boolean>;

const LEGAL_DOCUMENTS: readonly { document: LegalDocument; label: string; openLabel: string; path: string }[] = [
  { document: 'terms', label: 'I accept the Terms.', openLabel: 'Open Terms', path: '/agb' },
  {
    document: 'privacy',
    label: 'I accept the Privacy Policy.',
    openLabel: 'Open Privacy Policy',
    path: '/privacy-policy',
  },
];

export interface OnboardingWizardProps {
  onFinish: () => Promise<unknown>;
  // Present in a preview: the wizard can be closed.
  onClose?: () => void;
}

const errorText = (reason: unknown) =>
  typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);

export function OnboardingWizard({ onFinish, onClose }: OnboardingWizardProps) {
  const [step, setStep] = useState(0);
  const [acknowledged, setAcknowledged] = useState<Acknowledged>({ terms: false, privacy: false });
  const bothAcknowledged = acknowledged.terms && acknowledged.privacy;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const current = STEPS[step]!;

  const back = () => {
    setError(null);
    setStep((value) => Math.max(0, value - 1));
  };

  const doIt = async () => {
    const run = current.run;
    if (!run) return;
    setBusy(true);
    setError(null);
    try {
      await run();
      setStep((value) => Math.min(LAST, value + 1));
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  const finish = async () => {
    if (step !== LAST || !bothAcknowledged) return;
    setBusy(true);
    setError(null);
    try {
      await onFinish();
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setBusy(false);
    }
  };

  let action: ReactNode;
  if (step === 0) {
    action = (
      <Button
        disabled={busy}
        onClick={() => {
          setError(null);
          setStep(1);
        }}
      >
        Continue
      </Button>
    );
  } else if (step < LAST) {
    action = (
      <Button disabled={busy} onClick={doIt}>
        {busy ? 'Working...' : 'Do It'}
      </Button>
    );
  } else {
    action = (
      <Button disabled={busy || !bothAcknowledged} onClick={finish}>
        Finish Onboarding
      </Button>
    );
  }

  return (
    <BootstrapFrame className="items-center">
      <div data-wizard-step={step} className="flex h-full w-full max-w-[980px] flex-col">
        <header onMouseDown={dragRegion(DRAG_EXEMPT.wizard)} className="flex shrink-0 items-start justify-between gap-6">
          <div className="min-w-0">
            <div className="flex items-center gap-3">
              <Eyebrow>Taviscor Onboarding</Eyebrow>
              <span className="rounded-full border border-white/10 bg-white/5 px-2.5 py-0.5 text-[11px] text-white/70">
                {`Step ${step + 1} of ${STEPS.length}`}
              </span>
            </div>
            <h1 className="m-0 mt-3 max-w-[20ch] text-[30px] font-semibold leading-tight text-white md:text-[58px]">
              {current.heroTitle}
            </h1>
            <p className="m-0 mt-3 max-w-[60ch] text-[14px] text-text-secondary">{current.heroText}</p>
          </div>
          {onClose && (
            <Button variant="secondary" size="sm" disabled={busy} onClick={onClose}>
              Close Preview
            </Button>
          )}
        </header>

        <ol className="taviscor-scrollbar m-0 mt-6 flex shrink-0 list-none gap-3 overflow-x-auto p-0 pb-1">
          {STEPS.map((item, index) => {
            const done = index < step;
            const Icon = done ? CircleCheck : item.icon;
            return (
              <li
                key={item.title}
                data-state={index === step ? 'current' : done ? 'done' : 'pending'}
                className={cn(
                  'flex w-[148px] shrink-0 items-center gap-2 rounded-xl border px-3 py-2 text-[12px]',
                  index === step && 'border-primary/32 bg-primary/12 text-white',
                  done && 'border-emerald-400/18 bg-emerald-400/6 text-white/80',
                  !done && index !== step && 'border-white/8 bg-white/[0.02] text-white/50',
                )}
              >
                <Icon aria-hidden="true" className={cn('size-4 shrink-0', done && 'text-emerald-300')} />
                <span className="truncate">{item.title}</span>
              </li>
            );
          })}
        </ol>

        <div className="taviscor-scrollbar mt-6 min-h-0 flex-1 overflow-y-auto">
          {error !== null && (
            <div
              role="alert"
              className="mb-4 break-words rounded-2xl border border-rose-400/25 bg-rose-400/10 px-4 py-3 text-[13px] text-rose-200"
            >
              {error}
            </div>
          )}
          <StepContent
            step={step}
            busy={busy}
            acknowledged={acknowledged}
            onAcknowledge={(document, value) => setAcknowledged((current) => ({ ...current, [document]: value }))}
          />
        </div>

        <footer className="mt-6 flex shrink-0 justify-end gap-3">
          {step > 0 && (
            <Button variant="secondary" disabled={busy} onClick={back}>
              Back
            </Button>
          )}
          {action}
        </footer>
      </div>
    </BootstrapFrame>
  );
}

const introCards = [
  ['Runs on this device', 'Taviscor checks AI traffic locally, directly on your Mac.'],
  [
    'Needs a few permissions',
    'The next steps enable the helper, certificate and network extension Taviscor needs to work.',
  ],
  ['Takes a minute', 'Once setup is done, Taviscor is ready and you can continue into the app.'],
] as const;

const setupPanels: Record<number, { eyebrow: string; title: string; text: string }> = {
  1: {
    eyebrow: 'Setup Helper',
    title: 'Install the local helper',
    text: 'You will be prompted to install a background process. Taviscor needs this helper to apply the system-level changes required for setup and operation.',
  },
  2: {
    eyebrow: 'Network CA',
    title: 'Trust the local CA',
    text: 'Taviscor uses a local certificate so the interception path can be trusted on this device. We need this certificate to detect any AI interactions in encrypted traffic.',
  },
  3: {
    eyebrow: 'Network Extension',
    title: 'Activate the extension',
    text: 'Taviscor starts the network extension to trigger the macOS approval path, then stops it again. We need the Network Extension to inspect any traffic on this device. Even locally routed.',
  },
};

const panel = 'rounded-[20px] border border-white/8 bg-white/[0.03] p-6';

function StepContent({
  step,
  busy,
  acknowledged,
  onAcknowledge,
}: {
  step: number;
  busy: boolean;
  acknowledged: Acknowledged;
  onAcknowledge: (document: LegalDocument, value: boolean) => void;
}) {
  if (step === 0) {
    return (
      <div className="grid gap-4 lg:grid-cols-[minmax(0,1fr)_280px]">
        <div className="min-h-[320px] overflow-hidden rounded-[20px] border border-white/8">
          <img
            src="/images/onboarding-placeholder.png"
            alt="Taviscor onboarding placeholder"
            className="h-full min-h-[320px] w-full object-cover"
          />
        </div>
        <div className="flex flex-col gap-3">
          {introCards.map(([title, text]) => (
            <div key={title} className={cn(panel, 'p-4')}>
              <p className="m-0 text-[13px] font-medium text-white">{title}</p>
              <p className="m-0 mt-1 text-[12px] text-text-secondary">{text}</p>
            </div>
          ))}
        </div>
      </div>
    );
  }
  const setup = setupPanels[step];
  if (setup) {
    return (
      <div className={panel}>
        <Eyebrow>{setup.eyebrow}</Eyebrow>
        <h2 className="m-0 mt-3 text-[22px] font-semibold text-white">{setup.title}</h2>
        <p className="m-0 mt-2 max-w-[60ch] text-[14px] text-text-secondary">{setup.text}</p>
      </div>
    );
  }
  return (
    <div className={panel}>
      <span className="inline-flex rounded-full border border-primary/30 bg-primary/12 px-3 py-1 text-[11px] font-medium uppercase tracking-[0.18em] text-primary">
        Final Confirmation
      </span>
      <p className="m-0 mt-4 max-w-[60ch] text-[14px] text-text-secondary">
        The technical prerequisites are done. Review the legal documents, confirm both required checkboxes, and then
        close onboarding.
      </p>
      <div className="mt-5 flex flex-col gap-3">
        {LEGAL_DOCUMENTS.map(({ document, label, openLabel, path }) => (
          <Acknowledgement
            key={document}
            label={label}
            checked={acknowledged[document]}
            disabled={busy}
            onChange={(value) => onAcknowledge(document, value)}
            openLabel={openLabel}
            path={path}
          />
        ))}
      </div>
    </div>
  );
}

function Acknowledgement({
  label,
  checked,
  disabled,
  onChange,
  openLabel,
  path,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onChange: (value: boolean) => void;
  openLabel: string;
  path: string;
}) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-4 rounded-2xl border border-white/8 bg-white/[0.02] px-4 py-3">
      <label className="flex min-w-[220px] flex-1 cursor-pointer items-start gap-3">
        <input
          type="checkbox"
          className="sr-only"
          checked={checked}
          disabled={disabled}
          onChange={(event) => onChange(event.target.checked)}
        />
        <span
          aria-hidden="true"
          className={cn(
            'flex size-6 shrink-0 items-center justify-center rounded-md border',
            checked ? 'border-primary/40 bg-primary/18' : 'border-white/15 bg-white/5',
          )}
        >
          <Check className={cn('size-4 text-white', !checked && 'invisible')} />
        </span>
        <span className="min-w-0">
          <span className="block text-[13px] font-medium text-white">{label}</span>
          <span className="mt-0.5 block text-[12px] text-text-secondary">
            The final onboarding action stays disabled until this document has been acknowledged.
          </span>
        </span>
      </label>
      <Button
        variant="secondary"
        size="sm"
        disabled={disabled}
        onClick={() => {
          openUrl(LEGAL_SITE + path).catch(() => {});
        }}
      >
        {openLabel}
      </Button>
    </div>
  );
}
