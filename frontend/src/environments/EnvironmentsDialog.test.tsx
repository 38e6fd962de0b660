import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { argsOf, renderWithShell } from "./testSupport";
import { FakeTransport, err, ok } from "../lib/ipc/fakeTransport";
import { EnvironmentSelectors } from "./EnvironmentSelectors";
import { EnvironmentsDialog } from "./EnvironmentsDialog";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

const SECRET = "s3cr3t-token-value";
const environments = {
  dev: {
    name: "dev",
    variables: [
      { name: "TOKEN", value: SECRET, enabled: true, isSecret: true },
      { name: "REGION", value: "eu-west-1", enabled: false, isSecret: false },
    ],
  },
  prod: { name: "prod", variables: [] },
};

const json = (value: unknown) => ok(JSON.stringify(value));

function GlobalDialog() {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <EnvironmentsDialog open={open} scope={{ kind: "global" }} title="Configure Global Environments" onClose={() => setOpen(false)} />
    </>
  );
}

function shell() {
  return new FakeTransport()
    .on("update_global_environment_command", () => json(null))
    .on("add_global_environment_command", () => json(null))
    .on("delete_global_environment_command", () => json(null));
}

const valueInputs = () => screen.getAllByLabelText("Variable value") as HTMLInputElement[];

describe("the environments dialog", () => {
  it("says where secret values are kept, and nothing when the back end cannot tell", async () => {
    const note = "Secret values are kept in this computer's keyring, not in the environment files.";
    const transport = shell().on("environment_secret_storage", () => json(note));
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    expect((await screen.findByTestId("secret-storage-note")).textContent).toBe(note);
    cleanup();
    renderWithShell(<GlobalDialog />, { transport: shell(), appState: { environments } });
    expect(await screen.findByText("1 of 2 variables enabled")).toBeTruthy();
    expect(screen.queryByTestId("secret-storage-note")).toBeNull();
  });

  it("says why a secret's stored value cannot be read, until a typed value replaces it", async () => {
    const locked = {
      dev: { name: "dev", variables: [{ name: "TOKEN", value: "", enabled: true, isSecret: true, unreadable: "the keyring is locked" }] },
    };
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments: locked } });
    expect((await screen.findByTestId("unreadable-secret")).textContent).toBe(
      "The stored value cannot be read: the keyring is locked. Saving keeps it unless you type a new one.",
    );
    fireEvent.change(valueInputs()[0]!, { target: { value: "typed" } });
    expect(screen.queryByTestId("unreadable-secret")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(transport.callsOf("update_global_environment_command")).toBe(1));
    expect(JSON.stringify(argsOf(transport, "update_global_environment_command"))).toBe(
      JSON.stringify([{ envName: "dev", variables: [{ name: "TOKEN", value: "typed", enabled: true, isSecret: true }] }]),
    );
  });

  it("lists an environment whose file cannot be read with why, and offers no variables to edit", async () => {
    const reason = "FILE_ERROR: Unable to access file (larger than 4 MiB, the most a collection reads from one file) (/c/environments/huge.json)";
    const listed = { ...environments, huge: { name: "huge", variables: [], unreadable: reason } };
    renderWithShell(<GlobalDialog />, { transport: shell(), appState: { environments: listed } });
    expect(await screen.findByText("Cannot be read")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^huge/ }));
    expect((await screen.findByTestId("unreadable-environment")).textContent).toBe(
      `This environment's file cannot be read: ${reason}`,
    );
    expect(screen.queryByRole("button", { name: "Add Variable" })).toBeNull();
  });

  it("masks a secret until revealed and masks it again after closing", async () => {
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    expect(await screen.findByText("1 of 2 variables enabled")).toBeTruthy();
    expect(valueInputs().map((input) => input.type)).toEqual(["password", "text"]);
    fireEvent.click(screen.getByRole("button", { name: "Show value" }));
    expect(valueInputs()[0]!.type).toBe("text");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByTestId("environments-dialog")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "reopen" }));
    expect((await screen.findAllByLabelText("Variable value")).map((input) => (input as HTMLInputElement).type)).toEqual(["password", "text"]);
    const stored = Object.keys(window.localStorage).map((key) => window.localStorage.getItem(key) ?? "");
    expect(stored.some((value) => value.includes(SECRET))).toBe(false);
  });

  it("refuses a name already taken before any command", async () => {
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    const name = await screen.findByLabelText("New Environment Name");
    fireEvent.change(name, { target: { value: "prod" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(screen.getByTestId("environments-error").textContent).toBe("An environment with this name already exists. Choose a different name.");
    expect(transport.callsOf("add_global_environment_command")).toBe(0);
    fireEvent.change(name, { target: { value: "qa" } });
    fireEvent.click(screen.getByRole("button", { name: "Add environment" }));
    expect(await screen.findByText("qa Variables")).toBeTruthy();
    expect(argsOf(transport, "add_global_environment_command")).toEqual([{ environment: { name: "qa", variables: [] } }]);
  });

  it("adds bulk lines as variables and saves them", async () => {
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    fireEvent.click(await screen.findByRole("button", { name: /^prod/ }));
    fireEvent.click(screen.getByRole("button", { name: "Bulk Add" }));
    fireEvent.change(screen.getByLabelText("Bulk variables"), { target: { value: "A=1\nB = 2\n# c" } });
    fireEvent.click(screen.getByRole("button", { name: "Add Variables" }));
    expect(screen.getAllByTestId("variable-row")).toHaveLength(3);
    expect(screen.getByTestId("environments-summary").textContent).toBe("2 environments, 5 variables total");
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull());
    expect(argsOf(transport, "update_global_environment_command")).toEqual([
      {
        envName: "prod",
        variables: [
          { name: "A", value: "1", enabled: true, isSecret: false },
          { name: "B", value: "2", enabled: true, isSecret: false },
          { name: "# c", value: "", enabled: true, isSecret: false },
        ],
      },
    ]);
  });

  it("reads a .env file into the bulk view of the selected environment", async () => {
    renderWithShell(<GlobalDialog />, { transport: shell(), appState: { environments } });
    await screen.findByText("dev Variables");
    const input = screen.getByTestId("env-file-input") as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(["API_URL=https://x\nTOKEN: a=b\n"], ".env", { type: "text/plain" })] } });
    await waitFor(() => expect((screen.getByLabelText("Bulk variables") as HTMLTextAreaElement).value).toBe("API_URL=https://x\nTOKEN: a=b\n"));
    expect(input.value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Add Variables" }));
    expect(screen.getAllByLabelText("Variable name").map((field) => (field as HTMLInputElement).value)).toEqual(["TOKEN", "REGION", "API_URL", "TOKEN"]);
  });

  it("asks before closing with unsaved changes; declining drops them", async () => {
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    fireEvent.change((await screen.findAllByLabelText("Variable value"))[1]!, { target: { value: "us-east-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    const question = screen.getByRole("alertdialog");
    expect(question.textContent).toContain("You have unsaved changes. Would you like to save them before closing?");
    fireEvent.click(within(question).getByRole("button", { name: "Don't save" }));
    await waitFor(() => expect(screen.queryByTestId("environments-dialog")).toBeNull());
    expect(transport.callsOf("update_global_environment_command")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "reopen" }));
    expect(((await screen.findAllByLabelText("Variable value"))[1] as HTMLInputElement).value).toBe("eu-west-1");
  });

  it("keeps the edits and says why when a save fails", async () => {
    const transport = shell().on("update_global_environment_command", () => err(JSON.stringify("disk full")));
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    fireEvent.change((await screen.findAllByLabelText("Variable value"))[1]!, { target: { value: "us-east-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect((await screen.findByTestId("environments-error")).textContent).toBe("Unable to save environment. disk full");
    expect(valueInputs()[1]!.value).toBe("us-east-1");
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeTruthy();
  });

  it("deletes after a confirmation naming the environment", async () => {
    const transport = shell();
    renderWithShell(<GlobalDialog />, { transport, appState: { environments } });
    fireEvent.click(await screen.findByRole("button", { name: "Delete dev environment" }));
    const question = screen.getByRole("alertdialog");
    expect(question.textContent).toContain("Are you sure you want to delete the environment “dev”?");
    fireEvent.click(within(question).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("prod Variables")).toBeTruthy();
    expect(argsOf(transport, "delete_global_environment_command")).toEqual([{ envName: "dev" }]);
  });
});

describe("the environment selectors", () => {
  const tableTab = { id: "table-p-a", label: "T", path: "/", profile: "p", type: "table", tableArn: "a" };
  const requestTab = {
    id: "r",
    label: "orders",
    path: "/requests/x/orders",
    profile: "default",
    type: "request",
    folderPath: "/w/shop",
    wexlSourceDirectory: "/w/shop",
    wexlPath: "/w/shop/orders.wexl",
  };

  it("shows N/A for a table tab and the loaded environments for a request tab", async () => {
    const transport = new FakeTransport().on("wexl_environments", () => json({ dev: environments.dev }));
    const { tabs } = renderWithShell(<EnvironmentSelectors />, { transport, tabs: [requestTab, tableTab], appState: { environments } });
    await waitFor(() => expect(screen.getByTestId("collection-environment").textContent).toBe("Collection: None"));
    expect(screen.getByTestId("global-environment").textContent).toBe("Global: None");
    act(() => tabs().setActiveTab(tableTab.id));
    const collection = screen.getByTestId("collection-environment") as HTMLButtonElement;
    expect(collection.textContent).toBe("Collection: N/A");
    expect(collection.disabled).toBe(true);
  });

  it("offers Retry when the collection's environments cannot be read", async () => {
    let fail = true;
    const transport = new FakeTransport().on("wexl_environments", () => (fail ? err(JSON.stringify("FILE_ERROR: denied")) : json({})));
    renderWithShell(<EnvironmentSelectors />, { transport, tabs: [requestTab] });
    await waitFor(() => expect(screen.getByTestId("collection-environment").textContent).toBe("Collection: Unavailable"));
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry loading collection environments" }));
    await waitFor(() => expect(screen.getByTestId("collection-environment").textContent).toBe("Collection: None"));
  });
});
