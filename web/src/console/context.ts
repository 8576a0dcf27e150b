// What every screen of the console is handed.
import type { ServerAddresses } from "../shared/config";
import type { ConsoleClient } from "./client";
import type { Notifier } from "./notify";
import type { Shell } from "./shell";
import type { ConsoleMsg } from "./state";
import type { ConsoleState, MenuState } from "./types";

export interface Ctx {
  s: ConsoleState;
  dispatch: (m: ConsoleMsg) => void;
  client: ConsoleClient;
  connected: boolean;
  addresses: ServerAddresses;
  shell: Shell;
  notifier: Notifier;
  select: (menu: MenuState) => void;
}
