import { useNavigate } from "react-router";

import { useAppStateSelector } from "../lib/state/AppStateProvider";
import { trackEvent } from "../lib/analytics/client";
import { Code, PrimaryButton, SecondaryButton, StepFooter, useSkip } from "./OnboardingFrame";
import { DATABASE_INFO, DATABASES, stepUrl, type Choices } from "./steps";

// "/onboarding": which database to open first.
export function DatabaseStep({ choices }: { choices: Choices }) {
  const navigate = useNavigate();
  const skip = useSkip();
  const profileCount = useAppStateSelector((s) => s.profiles.length);
  const db = choices.db;
  return (
    <>
      <main className="min-h-0 flex-1 overflow-auto p-8">
        <h1 className="text-2xl font-semibold">What do you want to open first?</h1>
        <p className="mt-1 text-sm text-slate-600 dark:text-neutral-400">
          {profileCount > 0 ? (
            <>
              {/* Which of the AWS files holds each profile is not known here, so none is named. */}
              On this computer: <b>{profileCount}</b> AWS {profileCount === 1 ? "profile" : "profiles"} in your AWS configuration
            </>
          ) : (
            <>
              On this computer: no AWS profiles in <Code>~/.aws/config</Code> or <Code>~/.aws/credentials</Code> yet
            </>
          )}
        </p>
        <div className="mt-6 grid grid-cols-3 gap-4">
          {DATABASES.map((database) => (
            <button
              key={database}
              type="button"
              aria-pressed={db === database}
              onClick={() => navigate(stepUrl("database", { ...choices, db: database }), { replace: true })}
              className={`rounded-lg border p-4 text-left ${db === database ? "border-sky-600 ring-2 ring-sky-600" : "border-slate-300 dark:border-neutral-700"}`}
            >
              <span className="block font-semibold">{DATABASE_INFO[database].name}</span>
              <span className="mt-1 block text-sm text-slate-600 dark:text-neutral-400">{DATABASE_INFO[database].summary}</span>
            </button>
          ))}
        </div>
      </main>
      <StepFooter
        step="database"
        choices={choices}
        // Plain words of what comes next: this step has no help panel to point to.
        status={db ? "Next: an AWS profile, then the Regions to search" : "Pick a database to continue"}
        secondary={<SecondaryButton onClick={() => skip("database")}>Skip for now</SecondaryButton>}
        main={
          <PrimaryButton
            disabled={!db}
            onClick={() => {
              if (!db) return;
              trackEvent("onboarding_database_chosen", { database: db });
              navigate(stepUrl("profile", choices));
            }}
          >
            {db ? `Set up ${DATABASE_INFO[db].shortName}` : "Continue"}
          </PrimaryButton>
        }
      />
    </>
  );
}
