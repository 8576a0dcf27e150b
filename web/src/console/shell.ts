// What the console asks of the desktop shell, with the browser's way when it runs elsewhere.
import { consoleLinks, shellBridge } from "../shared/config";

export interface Shell {
  inShell: boolean;
  openAccount(): void;
  openOnline(): void;
  /** Opens an address in the default browser (desktop) or a new window. */
  openExternal(url: string): void;
  /**
   * Opens the player page in the default browser (desktop) or a new window; where no
   * browser opens it, the desktop opens its own player window and `tell` says so, the
   * first time only: the host who reopens the player knows it by then.
   */
  openPlayer(url: string, tell: (message: string) => void): void;
}

/** The notice of a player that opened in the desktop's own window. */
export const PLAYER_WINDOW_NOTICE = "No browser could open the player, so it opened in a window of its own.";

/** The fixed message the console hands a new account window so that it knows its opener. */
export const ACCOUNT_WINDOW_MESSAGE = "kvr-console";

export function makeShell(httpBase: string): Shell {
  const bridge = shellBridge();
  const links = consoleLinks(httpBase, bridge !== null);
  let toldOfPlayerWindow = false;
  const invoke = (cmd: string, fallback: () => void, done?: () => void) => {
    if (bridge?.invoke) {
      bridge.invoke(cmd).then(
        (r) => {
          console.debug(cmd, r);
          done?.();
        },
        (e) => console.debug(cmd, "failed", e),
      );
    } else fallback();
  };
  return {
    inShell: bridge !== null,
    openAccount: () =>
      invoke("open_account_page", () => {
        const w = window.open(links.account(Date.now()), "_blank");
        try {
          w?.postMessage(ACCOUNT_WINDOW_MESSAGE, "*");
        } catch {
          /* the window may already be elsewhere */
        }
      }),
    openOnline: () => invoke("open_vqo_page", () => void window.open(links.makerSignIn, "_blank")),
    openExternal: (url: string) => {
      if (bridge?.openUrl) bridge.openUrl(url).catch((e) => console.debug("open failed", e));
      else window.open(url, "_blank");
    },
    openPlayer: (url, tell) => {
      if (!bridge?.openUrl) return void window.open(url, "_blank");
      bridge.openUrl(url).catch((e) => {
        console.debug("open failed", e);
        invoke("open_player_page", () => {}, () => {
          if (toldOfPlayerWindow) return;
          toldOfPlayerWindow = true;
          tell(PLAYER_WINDOW_NOTICE);
        });
      });
    },
  };
}
