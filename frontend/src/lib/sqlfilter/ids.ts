import type { FilterNode } from "./types";

// The next "<prefix><n>" id not used in the tree (n above every one there),
// so ids stay unique within a tab across edits and restarts.
export function nextNodeId(prefix: string, ...trees: (FilterNode | null)[]): string {
  let max = 0;
  const pattern = new RegExp(`^${prefix}(\\d+)$`);
  const visit = (node: FilterNode | null) => {
    if (!node) return;
    const m = pattern.exec(node.id);
    if (m) max = Math.max(max, Number(m[1]));
    if (node.kind === "group") node.conditions.forEach(visit);
    else if (node.kind === "binary") {
      visit(node.left);
      visit(node.right);
    } else if (node.kind === "not") visit(node.child);
  };
  trees.forEach(visit);
  return `${prefix}${max + 1}`;
}
