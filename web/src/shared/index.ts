// The chunk shared by the pages: the component library, the fixed values, storage,
// the connection layer and the shell's state model.
export * from "preact";
export * from "preact/hooks";
export { jsx, jsxs } from "preact/jsx-runtime";
export * from "./config";
export * from "./storage";
export * from "./connection";
export * from "./appState";
export * from "./messages";

import { setGroupCookie } from "./config";
setGroupCookie("x-zur-group-id");
export * from "./sessions";
export * from "./LoginForm";
