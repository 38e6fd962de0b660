import { newAuthFlowId } from "./display";

// One current auth flow id per profile: made on first use, dropped after a
// check or sign-in that found working credentials.
export class FlowIds {
  private readonly ids = new Map<string, string>();

  get(profileName: string): string {
    let id = this.ids.get(profileName);
    if (!id) {
      id = newAuthFlowId(profileName);
      this.ids.set(profileName, id);
    }
    return id;
  }

  drop(profileName: string): void {
    this.ids.delete(profileName);
  }
}
