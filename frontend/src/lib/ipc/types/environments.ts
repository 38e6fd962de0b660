// An environment and its variables, as the back end stores them and the
// environment commands take them.

export interface AppEnvVarState {
  name: string;
  value: string;
  enabled: boolean;
  isSecret: boolean;
  // Set only by the back end, for a secret whose stored value could not be
  // read: why ("the keyring is locked"). The value is then empty, which is
  // not its value; saving it empty keeps the stored one.
  unreadable?: string;
}

export interface AppEnvironment {
  name: string;
  variables: AppEnvVarState[];
  // Set only by the back end, for a collection's environment file it cannot
  // read (too large, not environment data, a link out): why. It then has no
  // variables, and the other environments still list and run.
  unreadable?: string;
}
