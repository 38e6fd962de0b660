import type { IpcClient } from "./client";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PickOptions {
  title?: string;
  defaultPath?: string;
}

// The desktop operations of the shell's plug-ins, one command each.
export function platformOperations(ipc: IpcClient) {
  return {
    dirname: (path: string) => ipc.invoke("plugin:path|dirname", { path }),
    openPath: (path: string) => ipc.invoke("plugin:opener|open_path", { path }),
    open: (path: string) => ipc.invoke("plugin:shell|open", { path }),
    relaunch: () => ipc.invoke("plugin:process|restart"),
    // The shell answers with a one-time address of the file's bytes on its
    // own scheme: large result files never travel as JSON. With a range,
    // only `length` bytes from `offset` (up to the end without a length).
    async readBinaryFile(path: string, range?: { offset: number; length?: number }): Promise<Uint8Array> {
      const address = await ipc.invoke("plugin:fs|read_file", { path, ...range });
      const response = await fetch(address);
      if (!response.ok) throw new Error(`Failed to read ${path}`);
      return new Uint8Array(await response.arrayBuffer());
    },
    pickDirectory: (options: PickOptions = {}) =>
      ipc.invoke("plugin:dialog|open", {
        options: { directory: true, multiple: false, title: options.title, defaultPath: options.defaultPath },
      }),
    pickFile: (options: PickOptions & { filters?: FileFilter[] } = {}) =>
      ipc.invoke("plugin:dialog|open", {
        options: {
          directory: false,
          multiple: false,
          title: options.title,
          defaultPath: options.defaultPath,
          filters: options.filters,
        },
      }),
    pickSaveFile: (options: PickOptions & { filters?: FileFilter[] } = {}) =>
      ipc.invoke("plugin:dialog|save", {
        options: { title: options.title, defaultPath: options.defaultPath, filters: options.filters },
      }),
  };
}

export type PlatformOperations = ReturnType<typeof platformOperations>;
