import { describe, expect, it } from "vitest";

import { columnLine, descriptionView, editorCatalog, foreignKeyLine, indexBadge, orderCatalog, relationBadge, servedStoredCopy, type DsqlTableDescription } from "./catalog";

describe("catalogue", () => {
  it("puts public first, shows empty schemas, and tables before views", () => {
    const ordered = orderCatalog({
      schemas: [{ name: "zeta" }, { name: "public" }, { name: "audit" }],
      tables: [
        { schema: "public", name: "b_view", kind: "view" },
        { schema: "public", name: "z_table", kind: "table" },
        { schema: "public", name: "a_mat", kind: "materializedView" },
        { schema: "public", name: "m_part", kind: "partitionedTable" },
        { schema: "unlisted", name: "t", kind: "table" },
      ],
    });
    expect(ordered.map((s) => s.name)).toEqual(["public", "audit", "unlisted", "zeta"]);
    expect(ordered[0]!.relations.map((r) => r.name)).toEqual(["m_part", "z_table", "a_mat", "b_view"]);
    expect(ordered[1]!.relations).toEqual([]);
    expect(editorCatalog({ schemas: [{ name: "app" }], tables: [] })).toEqual({ schemas: [{ name: "app", tables: [] }] });
  });

  it.each([
    [{ kind: "view", estimatedRows: 5 }, "view"],
    [{ kind: "table", estimatedRows: 0 }, "≈0"],
    [{ kind: "table", estimatedRows: 999 }, "≈999"],
    [{ kind: "table", estimatedRows: 1499 }, "≈1k"],
    [{ kind: "table", estimatedRows: 999_400 }, "≈999k"],
    [{ kind: "table", estimatedRows: 2_345_678 }, "≈2.3M"],
    [{ kind: "table", estimatedRows: -1 }, null],
    [{ kind: "table", estimatedRows: null }, null],
  ])("badge of %o is %s", (relation, badge) => {
    expect(relationBadge({ schema: "s", name: "n", ...relation })).toBe(badge);
  });

  it("reloads when a normal load served a copy older than the request", () => {
    const started = Date.parse("2026-01-01T10:00:00Z");
    expect(servedStoredCopy("2026-01-01T09:59:59Z", started)).toBe(true);
    expect(servedStoredCopy("2026-01-01T10:00:01Z", started)).toBe(false);
  });
});

const description = { schema: "s", name: "t", columns: [], primaryKey: [], indexes: [], foreignKeys: [], editability: { editable: true, keyColumns: [] }, kind: "table", ddl: "" } as DsqlTableDescription;

describe("table descriptions", () => {
  it.each([
    ["fresh wins", { fresh: { description, receivedAt: "now" }, freshError: null, stored: { description, loadedAt: "then" }, storedPending: false }, { status: "loaded", cached: false }],
    ["stored while describing", { fresh: undefined, freshError: null, stored: { description, loadedAt: "then" }, storedPending: false }, { status: "loaded", cached: true, loadedAt: "then" }],
    ["stored keeps the failure", { fresh: undefined, freshError: "boom", stored: { description, loadedAt: "then" }, storedPending: false }, { status: "loaded", cached: true, refreshError: "boom" }],
    ["nothing yet", { fresh: undefined, freshError: null, stored: null, storedPending: true }, { status: "loading" }],
    ["failed, stored still pending", { fresh: undefined, freshError: "boom", stored: undefined, storedPending: true }, { status: "loading" }],
    ["failed without a copy", { fresh: undefined, freshError: "boom", stored: null, storedPending: false }, { status: "error", message: "boom" }],
    ["failed without text", { fresh: undefined, freshError: "", stored: null, storedPending: false }, { status: "error", message: "The table could not be described." }],
  ])("%s", (_name, input, expected) => {
    expect(descriptionView(input as Parameters<typeof descriptionView>[0])).toMatchObject(expected);
  });

  it("describes columns, indexes and foreign keys", () => {
    expect(columnLine({ name: "id", typeName: "uuid", nullable: false, default: "gen_random_uuid()" }, ["id"])).toBe("uuid · PK · default gen_random_uuid()");
    expect(columnLine({ name: "n", typeName: "email", baseType: "text", nullable: true, identity: "BY DEFAULT" }, [])).toBe("email (text) · identity by default · nullable");
    expect(indexBadge({ name: "i", definition: "CREATE INDEX i ON s.t USING btree (a)", isUnique: false, isPrimary: false, state: "valid" }).text).toBe("btree");
    expect(indexBadge({ name: "i", definition: "", isUnique: true, isPrimary: true, state: "valid" }).text).toBe("primary");
    expect(indexBadge({ name: "i", definition: "", isUnique: true, isPrimary: false, state: "building" }).text).toBe("building");
    const fk = { name: "f", columns: ["a", "b"], referencedSchema: "s", referencedTable: "p", referencedColumns: ["x", "y"] };
    expect(foreignKeyLine(fk, "s")).toBe("a, b → p(x, y)");
    expect(foreignKeyLine(fk, "other")).toBe("a, b → s.p(x, y)");
  });
});
