// The template dialect of request documents: "$$" is a literal dollar sign,
// "${path}" reads a variable or an earlier result, and the same path inside
// cast(path, 'type') converts it.

export interface TemplateSpan {
  start: number; // offset of "$"
  bodyStart: number; // offset after "${"
  bodyEnd: number; // offset of "}" or the end of the text
  closed: boolean;
}

export function templateSpans(text: string): TemplateSpan[] {
  const spans: TemplateSpan[] = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === "$" && text[i + 1] === "$") {
      i += 2;
      continue;
    }
    if (text[i] === "$" && text[i + 1] === "{") {
      const close = text.indexOf("}", i + 2);
      const closed = close >= 0;
      const bodyEnd = closed ? close : text.length;
      spans.push({ start: i, bodyStart: i + 2, bodyEnd, closed });
      i = closed ? close + 1 : text.length;
      continue;
    }
    i += 1;
  }
  return spans;
}

const ROOT = "[A-Za-z_][A-Za-z0-9_]*";
const STEP = "(?:\\.[^.\\[\\]}]+|\\[\\d+\\])";
export const REFERENCE_PATTERN = new RegExp(`^${ROOT}${STEP}*$`);
const CAST_PATTERN = new RegExp(`^cast\\((${ROOT}${STEP}*), '(?:string|integer|number|boolean)'\\)$`);

// Whether a closed span's body is a reference or a cast of one (highlighted).
export const isReferenceBody = (body: string): boolean => REFERENCE_PATTERN.test(body) || CAST_PATTERN.test(body);

// Whether the whole text is exactly one template span with no brace inside:
// a whole-value reference.
export function isWholeTemplate(text: string): boolean {
  const spans = templateSpans(text);
  if (spans.length !== 1) return false;
  const span = spans[0]!;
  return span.start === 0 && span.closed && span.bodyEnd === text.length - 1 && !/[{}]/.test(text.slice(span.bodyStart, span.bodyEnd));
}

export const hasTemplate = (text: string): boolean => templateSpans(text).length > 0;

// The text with each template span blanked and "$$" read as "$", for
// scanning what a DynamoDB expression names outside its templates.
export function blankTemplates(text: string): string {
  let out = "";
  let i = 0;
  for (const span of templateSpans(text)) {
    out += text.slice(i, span.start).replaceAll("$$", "$");
    out += " ";
    i = span.closed ? span.bodyEnd + 1 : text.length;
  }
  return out + text.slice(i).replaceAll("$$", "$");
}

export interface CompletionContext {
  from: number; // start of the typed root
  to: number; // end of the root (the cursor may sit inside it)
  prefix: string; // the root's text before the cursor
  span: TemplateSpan;
  cast: boolean;
}

// The root name being typed at the cursor, when the cursor is inside the root
// of a span: right after "${", or after "${cast(".
export function completionAt(text: string, cursor: number): CompletionContext | undefined {
  for (const span of templateSpans(text)) {
    if (cursor < span.bodyStart || cursor > span.bodyEnd) continue;
    const cast = text.startsWith("cast(", span.bodyStart);
    const rootStart = cast ? span.bodyStart + 5 : span.bodyStart;
    if (cursor < rootStart) return undefined;
    let rootEnd = rootStart;
    while (rootEnd < span.bodyEnd && /[A-Za-z0-9_]/.test(text[rootEnd]!)) rootEnd += 1;
    if (cursor > rootEnd) return undefined;
    const prefix = text.slice(rootStart, cursor);
    if (prefix !== "" && /^\d/.test(prefix)) return undefined;
    return { from: rootStart, to: rootEnd, prefix, span, cast };
  }
  return undefined;
}

// Puts a chosen name in place of the typed root. The span is closed with "}"
// when it was open, is no cast, and the root ran to the span's end.
export function applyCompletion(text: string, context: CompletionContext, name: string): { text: string; cursor: number } {
  const close = !context.span.closed && !context.cast && context.to === context.span.bodyEnd;
  const insert = close ? `${name}}` : name;
  return { text: text.slice(0, context.from) + insert + text.slice(context.to), cursor: context.from + insert.length };
}

export interface FieldSuggestion {
  value: string;
  label: string;
  description?: string;
  keywords?: readonly string[];
}

// Suggestions for a text that holds no template: those whose label, value,
// description or keywords contain the typed text, case-insensitive.
export function matchingSuggestions(text: string, suggestions: readonly FieldSuggestion[]): FieldSuggestion[] {
  if (hasTemplate(text)) return [];
  const needle = text.toLowerCase();
  return suggestions.filter((s) =>
    [s.label, s.value, s.description ?? "", ...(s.keywords ?? [])].some((t) => t.toLowerCase().includes(needle)),
  );
}

// A run of line breaks becomes one blank: the input is one line.
export const oneLine = (text: string): string => text.replace(/(?:\r\n|\r|\n)+/g, " ");
