// An environment and its variables, as the back end stores them and the
// environment commands take them.

export interface AppEnvVarState {
  name: string;
  value: string;
  enabled: boolean;
  isSecret: boolean;
}

export interface AppEnvironment {
  name: string;
  variables: AppEnvVarState[];
}
