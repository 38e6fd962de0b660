// The onboarding's databases and steps, and its routing: every choice lives
// in the step URL's query, so a step can be reloaded or linked, and a step
// whose earlier choices are missing sends the user back to the first one
// that is.

import { isLocalEndpoint } from "../identity/display";

export type Database = "dynamodb" | "dsql" | "athena";

export const DATABASES: readonly Database[] = ["dynamodb", "dsql", "athena"];

export interface DatabaseInfo {
  name: string;
  shortName: string;
  lastStepLabel: string;
  summary: string;
}

export const DATABASE_INFO: Record<Database, DatabaseInfo> = {
  dynamodb: {
    name: "Amazon DynamoDB",
    shortName: "DynamoDB",
    lastStepLabel: "Find tables",
    summary: "Browse tables, query and scan, and edit items across accounts and Regions.",
  },
  dsql: {
    name: "Aurora DSQL",
    shortName: "Aurora DSQL",
    lastStepLabel: "Connect clusters",
    summary: "Connect to clusters with IAM auth, browse schemas and run SQL. No passwords stored.",
  },
  athena: {
    name: "Amazon Athena",
    shortName: "Athena",
    lastStepLabel: "Find tables",
    summary: "Query catalogs, databases and tables over S3 through your workgroups.",
  },
};

export function isDatabase(value: unknown): value is Database {
  return typeof value === "string" && (DATABASES as readonly string[]).includes(value);
}

export type Step = "database" | "profile" | "regions" | "discovery";

export const STEPS: readonly Step[] = ["database", "profile", "regions", "discovery"];

export const STEP_PATHS: Record<Step, string> = {
  database: "/onboarding",
  profile: "/onboarding/profile",
  regions: "/onboarding/regions",
  discovery: "/onboarding/discovery",
};

export function stepLabel(step: Step, db: Database | null): string {
  switch (step) {
    case "database":
      return "Database";
    case "profile":
      return "AWS profile";
    case "regions":
      return "Select Regions";
    case "discovery":
      return DATABASE_INFO[db ?? "dynamodb"].lastStepLabel;
  }
}

// The step an onboarding path shows; any other onboarding path is the
// database step.
export function stepOfPath(path: string): Step {
  const trimmed = path.toLowerCase().replace(/\/+$/, "");
  const found = STEPS.find((step) => STEP_PATHS[step] === trimmed);
  return found ?? "database";
}

export interface Choices {
  db: Database | null;
  profile: string | null;
  regions: string[];
  tab: Database | null;
}

export const NO_CHOICES: Choices = { db: null, profile: null, regions: [], tab: null };

export function readChoices(search: string): Choices {
  const params = new URLSearchParams(search);
  const db = params.get("db");
  const profile = params.get("profile");
  const tab = params.get("tab");
  return {
    db: isDatabase(db) ? db : null,
    profile: profile ? profile : null,
    regions: (params.get("regions") ?? "").split(",").filter((code) => code !== ""),
    tab: isDatabase(tab) ? tab : null,
  };
}

// The step's path, then the set choices in the order db, profile, regions, tab.
export function stepUrl(step: Step, choices: Choices): string {
  const params = new URLSearchParams();
  if (choices.db) params.set("db", choices.db);
  if (choices.profile) params.set("profile", choices.profile);
  if (choices.regions.length > 0) params.set("regions", choices.regions.join(","));
  if (choices.tab) params.set("tab", choices.tab);
  const query = params.toString();
  return query === "" ? STEP_PATHS[step] : `${STEP_PATHS[step]}?${query}`;
}

// Another profile keeps only the database; the same profile keeps everything.
export function withProfile(choices: Choices, profile: string | null): Choices {
  if (profile === choices.profile) return choices;
  return { ...NO_CHOICES, db: choices.db, profile };
}

export interface KnownProfile {
  name: string;
  endpointUrl?: string | null;
}

export function readKnownProfiles(records: ReadonlyArray<Record<string, unknown>>): KnownProfile[] {
  return records
    .filter((record) => typeof record.name === "string")
    .map((record) => ({
      name: record.name as string,
      endpointUrl: typeof record.endpointUrl === "string" ? record.endpointUrl : null,
    }));
}

export function isLocalProfile(profiles: readonly KnownProfile[], name: string | null): boolean {
  const profile = profiles.find((p) => p.name === name);
  return profile !== undefined && isLocalEndpoint(profile.endpointUrl);
}

// The furthest step the choices allow, no further than the asked one.
export function allowedStep(asked: Step, choices: Choices, profiles: readonly KnownProfile[]): Step {
  if (asked === "database" || !choices.db) return "database";
  const profile = profiles.find((p) => p.name === choices.profile);
  if (
    asked === "profile" ||
    profile === undefined ||
    (isLocalEndpoint(profile.endpointUrl) && choices.db !== "dynamodb")
  )
    return "profile";
  if (asked === "regions" || choices.regions.length === 0) return "regions";
  return "discovery";
}

export interface Routed {
  step: Step;
  choices: Choices;
  // The URL to replace the current entry with, when the asked step is not allowed.
  redirect: string | null;
}

export function routeOnboarding(path: string, search: string, profiles: readonly KnownProfile[]): Routed {
  const asked = stepOfPath(path);
  const choices = readChoices(search);
  const step = allowedStep(asked, choices, profiles);
  return { step, choices, redirect: step === asked ? null : stepUrl(step, choices) };
}

export function previousStep(step: Step): Step | null {
  const index = STEPS.indexOf(step);
  return index > 0 ? STEPS[index - 1]! : null;
}
