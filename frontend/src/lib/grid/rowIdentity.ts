// Row ids both ways. An id is the screen's own key of a record (from
// `getRowId`), else the index as text; an index outside the rows has none.

export interface RowIdentitySource {
  rowCount: number;
  getRowId?: ((index: number) => string) | undefined;
  getRowIndex?: ((id: string) => number | undefined) | undefined;
}

export interface RowIdentity {
  idOf(index: number): string | undefined;
  indexOf(id: string): number | undefined;
}

export function createRowIdentity({ rowCount, getRowId, getRowIndex }: RowIdentitySource): RowIdentity {
  const idOf = (index: number): string | undefined => {
    if (!Number.isInteger(index) || index < 0 || index >= rowCount) return undefined;
    return getRowId ? getRowId(index) : String(index);
  };
  let table: Map<string, number> | null = null;
  const indexOf = (id: string): number | undefined => {
    if (getRowIndex) {
      const index = getRowIndex(id);
      // Accepted only when it maps back to the same id: a stale lookup never
      // points at another record.
      if (index !== undefined && idOf(index) === id) return index;
    }
    if (!getRowId) {
      if (!/^(0|[1-9]\d*)$/.test(id)) return undefined;
      const index = Number(id);
      return index < rowCount ? index : undefined;
    }
    if (!table) {
      table = new Map();
      for (let index = 0; index < rowCount; index += 1) {
        const rowId = getRowId(index);
        if (!table.has(rowId)) table.set(rowId, index);
      }
    }
    return table.get(id);
  };
  return { idOf, indexOf };
}
