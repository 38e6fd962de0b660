import { dispatchRevealField } from "../values/reveal";
import { bestPathMatch } from "./model";

// Announces a field about to be revealed, so collapsed parts on its way can
// open themselves, then on the next frames finds the element of that path
// (else its deepest ancestor field), opens closed disclosures around it,
// scrolls it into view and focuses it (or its invalid or first input).
export function revealFieldIn(root: HTMLElement | null, path: string): void {
  dispatchRevealField(path);
  const attempt = (tries: number) => {
    const elements = root ? [...root.querySelectorAll<HTMLElement>("[data-field-path]")] : [];
    const visible = elements.filter((element) => !element.closest("[hidden]"));
    const match = bestPathMatch(path, visible.map((element) => element.dataset.fieldPath ?? ""));
    if (match === undefined) {
      if (tries > 0) requestAnimationFrame(() => attempt(tries - 1));
      return;
    }
    const element = visible.filter((e) => e.dataset.fieldPath === match).pop()!;
    for (let node: HTMLElement | null = element; node && node !== root; node = node.parentElement) {
      if (node instanceof HTMLDetailsElement && !node.open) node.open = true;
    }
    const input =
      element.matches("input, textarea, select, button")
        ? element
        : element.querySelector<HTMLElement>("[aria-invalid='true']") ?? element.querySelector<HTMLElement>("input, textarea, select");
    (input ?? element).scrollIntoView?.({ block: "nearest" });
    (input ?? element).focus?.();
  };
  requestAnimationFrame(() => attempt(3));
}
