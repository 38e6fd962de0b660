// Build settings (Vite environment at build time). Analytics exists only
// when a project key is set; the feedback page and support address are
// shown by the error screen.

export const analyticsSettings = {
  projectKey: (import.meta.env.VITE_CORVABEL_ANALYTICS_KEY as string | undefined) ?? "",
  ingestionHost: (import.meta.env.VITE_CORVABEL_ANALYTICS_HOST as string | undefined) ?? "",
};

export const supportSettings = {
  feedbackUrl: (import.meta.env.VITE_CORVABEL_FEEDBACK_URL as string | undefined) ?? "",
  supportEmail: (import.meta.env.VITE_CORVABEL_SUPPORT_EMAIL as string | undefined) ?? "",
};

// The marker that keeps a part of the page out of automatic capture: put on
// everything showing sign-in codes, secrets or ARNs.
export const NO_CAPTURE_CLASS = "ph-no-capture";
