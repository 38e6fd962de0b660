import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

// A scrolled list that draws only the rows in view and a margin around
// them, so a list of any length costs the page a screenful of rows. Each row
// is measured once drawn (and again when its size changes); rows never drawn
// count with `estimate`.
export interface VirtualListProps {
  count: number;
  // A row's identity: its measured height is kept under it.
  rowKey: (index: number) => string;
  renderRow: (index: number) => ReactNode;
  estimate?: number;
  className?: string;
  role?: string;
  "aria-label"?: string;
  "data-testid"?: string;
}

const OVERSCAN_PX = 400;
// Before the scroller has a size (or where there is no layout).
const FALLBACK_VIEWPORT = 600;

function firstVisible(offsets: Float64Array, heights: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! + heights[mid]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function MeasuredRow({ id, top, onHeight, children }: { id: string; top: number; onHeight: (id: string, h: number) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    onHeight(id, element.offsetHeight);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => onHeight(id, element.offsetHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, [id, onHeight]);
  return (
    <div ref={ref} data-virtual-row="" style={{ position: "absolute", top, left: 0, right: 0 }}>
      {children}
    </div>
  );
}

export function VirtualList({ count, rowKey, renderRow, estimate = 24, className, role, "aria-label": ariaLabel, "data-testid": testId }: VirtualListProps) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(FALLBACK_VIEWPORT);
  const measured = useRef(new Map<string, number>());
  const [measureVersion, setMeasureVersion] = useState(0);

  const onHeight = useCallback((id: string, h: number) => {
    if (h <= 0 || measured.current.get(id) === h) return;
    measured.current.set(id, h);
    setMeasureVersion((n) => n + 1);
  }, []);

  const keys = useMemo(() => Array.from({ length: count }, (_, i) => rowKey(i)), [count, rowKey]);
  const { offsets, heights, total } = useMemo(() => {
    const h = new Float64Array(keys.length);
    const o = new Float64Array(keys.length);
    let y = 0;
    for (let i = 0; i < keys.length; i++) {
      h[i] = measured.current.get(keys[i]!) ?? estimate;
      o[i] = y;
      y += h[i]!;
    }
    return { offsets: o, heights: h, total: y };
    // measureVersion: a row's measured height changed.
  }, [keys, estimate, measureVersion]);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const update = () => setViewport(element.clientHeight || FALLBACK_VIEWPORT);
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const from = firstVisible(offsets, heights, Math.max(0, scrollTop - OVERSCAN_PX));
  let to = from;
  while (to < keys.length && offsets[to]! < scrollTop + viewport + OVERSCAN_PX) to++;

  return (
    <div ref={scroller} className={className} role={role} aria-label={ariaLabel} data-testid={testId} onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
      <div style={{ height: total, position: "relative" }}>
        {keys.slice(from, to).map((id, i) => (
          <MeasuredRow key={id} id={id} top={offsets[from + i]!} onHeight={onHeight}>
            {renderRow(from + i)}
          </MeasuredRow>
        ))}
      </div>
    </div>
  );
}
