import { render } from "preact";
import { CONSOLE_TOKEN, currentAddresses } from "../shared/config";
import { PageSocket } from "../shared/connection";
import { App } from "./App";
import { workerSockets } from "./workerSocket";
import { takeSignInError } from "./login";
import { makeShell } from "./shell";

const addresses = currentAddresses(CONSOLE_TOKEN);
const socket = new PageSocket(addresses.wsUrl, workerSockets() ?? undefined);
window.addEventListener("pagehide", () => socket.close());
const signInError = takeSignInError();

render(<App socket={socket} addresses={addresses} shell={makeShell(addresses.httpBase)} signInError={signInError} />, document.getElementById("app")!);
