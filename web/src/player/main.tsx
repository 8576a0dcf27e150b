import { render } from "preact";
import { currentAddresses, setGroupCookie } from "../shared/config";
import { DEAD_LINK_MS, PageSocket } from "../shared/connection";
import { App } from "./App";
import { unlockOnGestures } from "./mediaElements";

setGroupCookie("X-ZUR-Group-ID");

const addresses = currentAddresses();
const appInfo = fetch(addresses.appInfoUrl).then((r) => (r.ok ? r.json() : null));

const setScreenHeight = () => document.documentElement.style.setProperty("--screen-height", `${window.innerHeight}px`);
setScreenHeight();
window.addEventListener("resize", setScreenHeight);

// Any click or key press before a song (the sign-in, for one) readies the stage's media elements.
unlockOnGestures(window);

// The player's frames are small: a socket that has gone quiet has lost its link.
const socket = new PageSocket(addresses.wsUrl, undefined, { deadLinkMs: DEAD_LINK_MS });
window.addEventListener("pagehide", () => socket.close());

render(<App socket={socket} addresses={addresses} appInfo={appInfo} mediaOrigin={addresses.httpBase} />, document.getElementById("app")!);
