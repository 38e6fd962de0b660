// The request-document commands moved to the collections area; kept here for
// screens not yet moved with it.
export { wexlCommands } from "../../collections/commands";
