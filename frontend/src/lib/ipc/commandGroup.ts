import type { IpcClient } from "./client";
import type { CommandName, Request, RequestCommandName } from "./contract";

// One method per command of a feature group whose commands take their one
// argument under "request"; without a request the command gets no argument
// object at all.
export function requestGroup<const T extends Record<string, RequestCommandName>>(ipc: IpcClient, names: T) {
  const invoke = ipc.invoke.bind(ipc) as (name: CommandName, args?: Record<string, unknown>) => Promise<unknown>;
  const group = {} as { [K in keyof T]: (request?: Request) => Promise<unknown> };
  for (const key of Object.keys(names) as Array<keyof T>) {
    const command = names[key] as RequestCommandName;
    group[key] = (request?: Request) => (request === undefined ? invoke(command) : invoke(command, { request }));
  }
  return group;
}
