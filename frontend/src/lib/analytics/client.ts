// The product-analytics client: one for the page, created before the first
// render, and only when the build configured a project key. Automatic
// capture, session recording and surveys stay off; pageviews and the
// onboarding events below are all that is sent, each through beforeSend.
// No user identity is ever set: the client keeps its own anonymous one.

import type { PostHog } from "posthog-js";

import { beforeSend } from "./beforeSend";
import { analyticsSettings } from "./settings";

export type AnalyticsEventName =
  | "onboarding_started"
  | "onboarding_skipped"
  | "onboarding_database_chosen"
  | "onboarding_profiles_listed"
  | "onboarding_profile_picked"
  | "onboarding_sign_in_finished"
  | "onboarding_regions_chosen"
  | "onboarding_discovery_finished"
  | "onboarding_dsql_test_finished"
  | "onboarding_finished";

interface AnalyticsSink {
  capture(name: string, properties?: Record<string, unknown>): unknown;
}

let client: AnalyticsSink | null = null;

export interface AnalyticsOptions {
  projectKey: string;
  ingestionHost: string;
}

// Creates the client with `posthog` (the library's instance) unless no key
// is set. Returns the client, or null.
export function initAnalytics(posthog: PostHog, options: AnalyticsOptions = analyticsSettings): PostHog | null {
  if (!options.projectKey || !options.ingestionHost) return null;
  posthog.init(options.projectKey, {
    api_host: options.ingestionHost,
    before_send: (event) => beforeSend(event as unknown as Parameters<typeof beforeSend>[0]) as unknown as typeof event,
    autocapture: false,
    capture_pageview: "history_change",
    capture_pageleave: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_product_tours: true,
    disable_conversations: true,
    disable_web_experiments: true,
    disable_external_dependency_loading: true,
    advanced_disable_flags: true,
  });
  client = posthog;
  return posthog;
}

// Loads the library only when analytics is configured, so builds without a
// key carry no client at all.
export async function startAnalytics(): Promise<void> {
  if (!analyticsSettings.projectKey || !analyticsSettings.ingestionHost) return;
  const { default: posthog } = await import("posthog-js");
  initAnalytics(posthog);
}

// Sends one custom event; nothing without a client.
export function trackEvent(name: AnalyticsEventName, properties: Record<string, unknown> = {}): void {
  client?.capture(name, properties);
}

/** @internal For tests. */
export function resetAnalyticsForTests(): void {
  client = null;
}
