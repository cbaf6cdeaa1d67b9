import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  Button,
  Dialog,
  EmptyState,
  IconBadge,
  Panel,
  SectionHeader,
  StatusBadge,
  Switch,
  cn,
  iconFor,
} from '../../components';
import {
  getSettingsPageView,
  isDevMode,
  openInstallerWindow,
  openPreviewWindow,
  resetDevDeliveryInstall,
  saveSetting,
} from '../../lib/commands';
import { errorText } from '../../lib/host';
import type { SettingsPageView } from '../../lib/views';
import { reloadPage } from '../../lib/window';
import {
  DETECTION_CARD,
  INJECTION_SAMPLE,
  PROTECTION_SWITCHES,
  PROXY_CARD,
  SENSITIVE_SAMPLE,
  effectiveConfig,
  type ModeCard,
} from './settingsConfig';

export const SETTINGS_REFRESH_MS = 2000;
const ignore = () => {};

// The pop-up previews of the development tools.
const POPUP_PREVIEWS = [
  {
    icon: 'alert',
    label: 'Prompt Injection Popup',
    description: 'Simulates a blocked request due to prompt injection.',
    sample: INJECTION_SAMPLE,
    button: 'Test PI',
  },
  {
    icon: 'lock',
    label: 'Sensitive Data Popup',
    description: 'Simulates a blocked request due to PII and sensitive data.',
    sample: SENSITIVE_SAMPLE,
    button: 'Test PII',
  },
] as const;

export interface SettingsPageProps {
  // Shows the onboarding wizard in preview form in place of the frame.
  onOpenOnboarding: () => void;
}

// The dashboard's "settings" page: the configuration record as the user may
// change it, each change one save_setting followed by a re-read. The modes
// and the protection switches are locked while the proxy runs. Development
// builds add the delivery tools and the pop-up previews.
export function SettingsPage({ onOpenOnboarding }: SettingsPageProps) {
  const [view, setView] = useState<SettingsPageView | null>(null);
  const [devMode, setDevMode] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [resetting, setResetting] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const mounted = useRef(true);

  // Refreshes overlap when the application is slow; answers apply in arrival order.
  const refresh = useCallback(() => {
    Promise.all([getSettingsPageView(), isDevMode()]).then(
      ([answer, dev]) => {
        if (!mounted.current) return;
        setView(answer);
        setDevMode(dev === true);
        setError(null);
      },
      (reason: unknown) => {
        if (mounted.current) setError(errorText(reason));
      },
    );
  }, []);

  useEffect(() => {
    mounted.current = true;
    refresh();
    const timer = window.setInterval(refresh, SETTINGS_REFRESH_MS);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [refresh]);

  // A failed save shows nothing: the next poll shows the stored value again.
  const save = (key: string, value: string | boolean) => {
    saveSetting(key, value).then(refresh, ignore);
  };

  const confirmReset = () => {
    setResetting(true);
    resetDevDeliveryInstall().then(reloadPage, (reason: unknown) => {
      if (!mounted.current) return;
      setError(errorText(reason));
      setResetting(false);
      setResetOpen(false);
    });
  };

  if (!view) {
    return (
      <div data-settings-page="" className="flex flex-col gap-4">
        {error !== null ? (
          <EmptyState title="Loading settings" description={error} />
        ) : (
          [0, 1, 2].map((n) => <Panel key={n} data-skeleton="" className="h-40 animate-pulse" />)
        )}
      </div>
    );
  }

  const config = effectiveConfig(view.settings);
  const locked = view.protection_status.is_active;

  return (
    <div data-settings-page="" className="flex flex-col gap-4">
      {error !== null && <FailureBanner text={error} />}

      <Panel padding="lg" data-panel="overview">
        <SectionHeader
          title="Settings Overview"
          description="Current operating context and the two active routing controls."
          action={
            locked ? (
              <StatusBadge tone="blocked" label="Locked While Active" />
            ) : (
              <StatusBadge tone="active" label="Ready To Edit" />
            )
          }
        />
        <div className="mt-5 grid gap-4 md:grid-cols-2">
          <ModeCardView
            card={DETECTION_CARD}
            current={config.detection_mode}
            locked={locked}
            onChoose={(value) => save(DETECTION_CARD.key, value)}
          />
          <ModeCardView
            card={PROXY_CARD}
            current={config.proxy_mode}
            locked={locked}
            onChoose={(value) => save(PROXY_CARD.key, value)}
          />
        </div>
      </Panel>

      <Panel padding="lg" data-panel="privacy">
        <SectionHeader
          title="Privacy"
          description="Operational telemetry for runtime health and setup state."
          action={
            config.telemetry_enabled ? (
              <StatusBadge tone="active" label="Enabled" />
            ) : (
              <StatusBadge tone="inactive" label="Opted Out" />
            )
          }
        />
        <div className="mt-5 flex flex-col gap-3">
          <SwitchRow
            icon="radio"
            label="Operational Telemetry"
            description="Send runtime health and setup telemetry. Inspection content stays on-device."
            checked={config.telemetry_enabled}
            disabled={false}
            onChange={(next) => save('telemetry_enabled', next)}
          />
        </div>
      </Panel>

      <Panel padding="lg" data-panel="system">
        <SectionHeader title="System Settings" description="Core protections and automation behaviour." />
        <div className="mt-5 flex flex-col gap-3">
          {PROTECTION_SWITCHES.map((item) => (
            <SwitchRow
              key={item.key}
              icon={item.icon}
              label={item.label}
              description={item.description}
              checked={config[item.key]}
              disabled={locked}
              highlight
              onChange={(next) => save(item.key, next)}
            />
          ))}
        </div>
      </Panel>

      {devMode && (
        <>
          <DevPanel
            panel="dev-delivery"
            title="DEV Delivery"
            description="Reset the local delivery installation and rerun installer-driven setup flows."
          >
            <ToolRow
              icon="workflow"
              label="Reopen Onboarding Wizard"
              description={
                locked
                  ? 'Stop active protection before reopening the onboarding wizard because the extension step starts and stops the network route.'
                  : 'Opens the full onboarding wizard again without resetting the persisted bootstrap state.'
              }
            >
              <Button variant="secondary" size="sm" disabled={locked} onClick={onOpenOnboarding}>
                Open Wizard
              </Button>
            </ToolRow>
            <ToolRow
              icon="monitor"
              label="Open Installer Window"
              description="Opens the installer window for UI design and interim-state testing."
            >
              <Button variant="secondary" size="sm" onClick={() => openInstallerWindow().catch(ignore)}>
                Open Installer
              </Button>
            </ToolRow>
            <ToolRow
              icon="timer"
              label="Clean Reinstall Test"
              description="Deletes delivery state, Keychain entries, certificate setup, logs and the helper, then runs delivery again."
            >
              <Button variant="destructive" size="sm" disabled={resetting} onClick={() => setResetOpen(true)}>
                {resetting ? 'Resetting...' : 'Reset Delivery'}
              </Button>
            </ToolRow>
          </DevPanel>

          <DevPanel
            panel="dev-popups"
            title="Test Popups"
            description="Preview interception states for prompt injection and sensitive data detections."
          >
            {POPUP_PREVIEWS.map((preview) => (
              <ToolRow key={preview.label} icon={preview.icon} label={preview.label} description={preview.description}>
                <Button variant="secondary" size="sm" onClick={() => openPreviewWindow(preview.sample).catch(ignore)}>
                  {preview.button}
                </Button>
              </ToolRow>
            ))}
          </DevPanel>
        </>
      )}

      <ResetDialog
        open={resetOpen}
        resetting={resetting}
        onOpenChange={(open) => {
          if (!resetting) setResetOpen(open);
        }}
        onConfirm={confirmReset}
      />
    </div>
  );
}

// A panel of the development tools, marked as such.
function DevPanel({
  panel,
  title,
  description,
  children,
}: {
  panel: string;
  title: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <Panel padding="lg" data-panel={panel}>
      <SectionHeader
        title={title}
        description={description}
        action={<StatusBadge tone="monitoring" label="DEV Only" />}
      />
      <div className="mt-5 flex flex-col gap-3">{children}</div>
    </Panel>
  );
}

function FailureBanner({ text }: { text: string }) {
  return (
    <div
      role="alert"
      className="flex items-start justify-between gap-3 rounded-[20px] border border-[#f43f5e]/20 bg-[#f43f5e]/10 px-4 py-3"
    >
      <div className="min-w-0">
        <p className="m-0 text-[13px] font-semibold text-[#fda4af]">Action Failed</p>
        <p className="m-0 mt-1 text-[12px] break-words text-[#fda4af]/80">{text}</p>
      </div>
      <StatusBadge tone="blocked" label="Needs Retry" className="shrink-0" />
    </div>
  );
}

function ModeCardView<V extends string>({
  card,
  current,
  locked,
  onChoose,
}: {
  card: ModeCard<V>;
  current: V;
  locked: boolean;
  onChoose: (value: V) => void;
}) {
  const shown = card.options.find((o) => o.value === current) ?? card.options[0];
  return (
    <div data-mode-card={card.key} className="rounded-2xl border border-white/6 bg-white/[0.02] p-4">
      <div className="flex items-start justify-between gap-3">
        <p className="m-0 text-[12px] leading-5 text-white/60">{card.description}</p>
        <StatusBadge tone="monitoring" label={shown.label} className="shrink-0" />
      </div>
      <div className="mt-4 grid grid-cols-2 gap-3">
        {card.options.map((option) => (
          <Button
            key={option.value}
            variant={option.value === current ? 'default' : 'secondary'}
            size="lg"
            disabled={locked}
            aria-pressed={option.value === current}
            onClick={() => onChoose(option.value)}
            className="h-auto flex-col items-start justify-start gap-1 px-4 py-3 text-left whitespace-normal"
          >
            <span className="text-[13px] font-semibold">{option.label}</span>
            <span className="text-[11px] font-normal opacity-70">{option.explanation}</span>
          </Button>
        ))}
      </div>
    </div>
  );
}

function Row({
  icon,
  label,
  description,
  on = false,
  children,
}: {
  icon: string;
  label: string;
  description: string;
  on?: boolean;
  children: ReactNode;
}) {
  const Icon = iconFor(icon);
  return (
    <div
      data-setting-row={label}
      className="relative flex items-center gap-4 overflow-hidden rounded-2xl border border-white/6 bg-white/[0.02] py-3 pr-4 pl-5"
    >
      <span
        aria-hidden="true"
        data-rail={on ? 'on' : 'off'}
        className={cn('absolute inset-y-0 left-0 w-1', on ? 'bg-[#10b981]' : 'bg-white/8')}
      />
      <IconBadge
        icon={icon}
        label={label}
        className={cn(on && 'border-[#10b981]/20 bg-[#10b981]/10')}
        fallback={<Icon aria-hidden="true" className={cn('size-4', on ? 'text-[#6ee7b7]' : 'text-white/70')} />}
      />
      <div className="min-w-0 flex-1">
        <p className="m-0 text-[13px] font-medium text-white">{label}</p>
        <p className="m-0 mt-0.5 text-[11px] text-white/50">{description}</p>
      </div>
      <div className="flex shrink-0 items-center gap-3">{children}</div>
    </div>
  );
}

function SwitchRow({
  icon,
  label,
  description,
  checked,
  disabled,
  highlight = false,
  onChange,
}: {
  icon: string;
  label: string;
  description: string;
  checked: boolean;
  disabled: boolean;
  // The row's rail and icon box turn green while the switch is on.
  highlight?: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    <Row icon={icon} label={label} description={description} on={highlight && checked}>
      {checked ? <StatusBadge tone="active" label="Active" /> : <StatusBadge tone="inactive" label="Disabled" />}
      <Switch checked={checked} disabled={disabled} label={label} onCheckedChange={onChange} />
    </Row>
  );
}

function ToolRow({
  icon,
  label,
  description,
  children,
}: {
  icon: string;
  label: string;
  description: string;
  children: ReactNode;
}) {
  return (
    <Row icon={icon} label={label} description={description}>
      {children}
    </Row>
  );
}

function ResetDialog({
  open,
  resetting,
  onOpenChange,
  onConfirm,
}: {
  open: boolean;
  resetting: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="Reset DEV Delivery?"
      description="This removes the local delivery install, Keychain secrets, CA setup, app logs and the Taviscor helper before running the delivery install again."
      footer={
        <>
          <Button variant="outline" disabled={resetting} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={resetting} onClick={onConfirm}>
            {resetting ? 'Resetting...' : 'Confirm Reset'}
          </Button>
        </>
      }
    >
      <div className="rounded-xl border border-[#f43f5e]/20 bg-[#f43f5e]/10 px-3 py-2 text-[12px] text-[#fda4af]">
        Use this only for DEV reinstall tests.
      </div>
    </Dialog>
  );
}
