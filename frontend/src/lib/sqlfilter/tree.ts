import type { ConditionNode, Connector, FilterNode, FilterParams, GroupNode } from "./types";
import { quoteIdentifier } from "./text";

const OPERATORS = new Set(["and", "or"]);

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readNode(value: unknown, depth: number): FilterNode | undefined {
  if (!isRecord(value) || depth > 64 || typeof value.id !== "string") return undefined;
  switch (value.kind) {
    case "group": {
      if (!OPERATORS.has(value.operator as string) || !Array.isArray(value.conditions)) return undefined;
      const conditions: FilterNode[] = [];
      for (const child of value.conditions) {
        const node = readNode(child, depth + 1);
        if (!node) return undefined;
        conditions.push(node);
      }
      return { kind: "group", id: value.id, operator: value.operator as Connector, conditions };
    }
    case "binary": {
      const left = readNode(value.left, depth + 1);
      const right = readNode(value.right, depth + 1);
      if (!left || !right || !OPERATORS.has(value.operator as string)) return undefined;
      return { kind: "binary", id: value.id, operator: value.operator as Connector, left, right };
    }
    case "not": {
      const child = readNode(value.child, depth + 1);
      return child ? { kind: "not", id: value.id, child } : undefined;
    }
    case "condition": {
      const text = (field: unknown) => (typeof field === "string" ? field : field == null ? "" : undefined);
      const column = text(value.column);
      const operator = text(value.operator);
      const valueType = text(value.valueType);
      const v1 = text(value.value);
      const v2 = text(value.value2);
      const values = value.values == null ? [] : value.values;
      if (column === undefined || operator === undefined || valueType === undefined || v1 === undefined || v2 === undefined)
        return undefined;
      if (!Array.isArray(values) || !values.every((item) => typeof item === "string")) return undefined;
      const node: ConditionNode = {
        kind: "condition",
        id: value.id,
        column,
        operator: operator as ConditionNode["operator"],
        valueType,
        value: v1,
        value2: v2,
        values: values as string[],
      };
      if (value.enabled === false) node.enabled = false;
      return node;
    }
    default:
      return undefined;
  }
}

// A stored filter that is not of the filter's shape becomes the empty filter.
export function normalizeFilter(value: unknown): FilterParams {
  const empty: FilterParams = { columns: [], where: null, sort: null };
  if (!isRecord(value)) return empty;
  const columns = value.columns ?? [];
  if (!Array.isArray(columns) || !columns.every((c) => typeof c === "string")) return empty;
  let where: FilterNode | null = null;
  if (value.where != null) {
    const node = readNode(value.where, 0);
    if (!node) return empty;
    where = node;
  }
  let sort: FilterParams["sort"] = null;
  if (isRecord(value.sort) && typeof value.sort.column === "string" && value.sort.column !== "") {
    sort = { column: value.sort.column, direction: String(value.sort.direction).toLowerCase() === "desc" ? "desc" : "asc" };
  }
  return { columns: columns as string[], where, sort };
}

// The WHERE text of a tree; `condition` writes one condition (empty for none).
export function whereText(node: FilterNode | null, condition: (c: ConditionNode) => string): string {
  if (!node) return "";
  switch (node.kind) {
    case "condition":
      if (node.enabled === false || node.column === "" || node.operator === "") return "";
      return condition(node);
    case "group": {
      const parts = node.conditions.map((child) => whereText(child, condition)).filter((text) => text !== "");
      if (parts.length === 0) return "";
      const joined = parts.join(node.operator === "or" ? " OR " : " AND ");
      return parts.length >= 2 ? `(${joined})` : joined;
    }
    case "not": {
      const child = whereText(node.child, condition);
      return child === "" ? "" : `NOT (${child})`;
    }
    case "binary": {
      const left = whereText(node.left, condition);
      const right = whereText(node.right, condition);
      if (left === "") return right;
      if (right === "") return left;
      return `(${left} ${node.operator === "or" ? "OR" : "AND"} ${right})`;
    }
  }
}

// Every condition of a tree, in order.
export function conditionsOf(node: FilterNode | null): ConditionNode[] {
  if (!node) return [];
  switch (node.kind) {
    case "condition":
      return [node];
    case "group":
      return node.conditions.flatMap(conditionsOf);
    case "not":
      return conditionsOf(node.child);
    case "binary":
      return [...conditionsOf(node.left), ...conditionsOf(node.right)];
  }
}

// "SELECT ..." with the distinct selected columns, the table, WHERE and ORDER BY.
export function selectText(filter: FilterParams, from: string, where: string): string {
  const columns = [...new Set(filter.columns)].map(quoteIdentifier);
  const lines = [`SELECT ${columns.length > 0 ? columns.join(", ") : "*"}`, `FROM ${from}`];
  if (where !== "") lines.push(`WHERE ${where}`);
  if (filter.sort && filter.sort.column !== "") {
    lines.push(`ORDER BY ${quoteIdentifier(filter.sort.column)} ${filter.sort.direction.toLowerCase() === "desc" ? "DESC" : "ASC"}`);
  }
  return lines.join("\n");
}

// Numbers the nodes a conversion makes: "c1", "g1", "b1", "n1", per kind.
export class NodeIds {
  private counts = { c: 0, g: 0, b: 0, n: 0 };
  next(kind: "c" | "g" | "b" | "n"): string {
    this.counts[kind] += 1;
    return `${kind}${this.counts[kind]}`;
  }
}

// A list of nodes joined by one operator: one group when every node is a
// group of that operator or holds one condition, else a left-leaning chain of
// binaries (lone conditions in it made groups of one, so the chain stays a
// chain of groups).
export function combineNodes(nodes: FilterNode[], operator: Connector, ids: NodeIds): FilterNode {
  if (nodes.length === 1) return nodes[0]!;
  const single = (node: FilterNode) => node.kind === "condition" || (node.kind === "group" && node.conditions.length === 1);
  if (nodes.every((node) => single(node) || (node.kind === "group" && node.operator === operator))) {
    const conditions = nodes.flatMap((node) => (node.kind === "group" ? node.conditions : [node]));
    return { kind: "group", id: ids.next("g"), operator, conditions };
  }
  const asGroup = (node: FilterNode): FilterNode =>
    node.kind === "condition" ? { kind: "group", id: ids.next("g"), operator: "and", conditions: [node] } : node;
  let chain = asGroup(nodes[0]!);
  for (const node of nodes.slice(1)) {
    chain = { kind: "binary", id: ids.next("b"), operator, left: chain, right: asGroup(node) };
  }
  return chain;
}

// The groups of a tree that is a chain of groups (a group of conditions, or
// left-leaning binaries over such groups), with the connector before each
// group after the first; undefined for any other tree.
export function groupChain(node: FilterNode | null): { groups: GroupNode[]; connectors: Connector[] } | undefined {
  if (node === null) return { groups: [], connectors: [] };
  const flatGroup = (n: FilterNode): n is GroupNode => n.kind === "group" && n.conditions.every((c) => c.kind === "condition");
  if (flatGroup(node)) return { groups: [node], connectors: [] };
  if (node.kind === "condition") return { groups: [{ kind: "group", id: "g1", operator: "and", conditions: [node] }], connectors: [] };
  if (node.kind !== "binary" || !flatGroup(node.right)) return undefined;
  const left = groupChain(node.left);
  if (!left || left.groups.length === 0) return undefined;
  return { groups: [...left.groups, node.right], connectors: [...left.connectors, node.operator] };
}

// The tree of a chain of groups, the inverse of groupChain.
export function chainTree(groups: GroupNode[], connectors: Connector[], nextId: () => string): FilterNode | null {
  if (groups.length === 0) return null;
  let tree: FilterNode = groups[0]!;
  groups.slice(1).forEach((group, index) => {
    tree = { kind: "binary", id: nextId(), operator: connectors[index] ?? "and", left: tree, right: group };
  });
  return tree;
}
