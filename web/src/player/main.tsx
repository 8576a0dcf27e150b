import { render } from "preact";
import { currentAddresses, setGroupCookie } from "../shared/config";
import { PageSocket } from "../shared/connection";
import { App } from "./App";

setGroupCookie("X-ZUR-Group-ID");

const addresses = currentAddresses();
const appInfo = fetch(addresses.appInfoUrl).then((r) => (r.ok ? r.json() : null));

const setScreenHeight = () => document.documentElement.style.setProperty("--screen-height", `${window.innerHeight}px`);
setScreenHeight();
window.addEventListener("resize", setScreenHeight);

const socket = new PageSocket(addresses.wsUrl);
window.addEventListener("pagehide", () => socket.close());

render(<App socket={socket} addresses={addresses} appInfo={appInfo} mediaOrigin={addresses.httpBase} />, document.getElementById("app")!);
