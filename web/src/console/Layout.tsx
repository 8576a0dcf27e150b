// The main layout: the navigation bar and the screen of the current menu item.
import { useState } from "preact/hooks";
import { Modal } from "./ui/index";
import { Icon } from "./icons";
import { shortUserId } from "./rules";
import type { Ctx } from "./context";
import type { MenuState } from "./types";
import { Home } from "./Home";
import { Scanner } from "./Scanner";
import { Library } from "./Library";
import { Playlists } from "./Playlists";
import { Settings } from "./Settings";
import { Sync } from "./Sync";
import { SessionControl } from "./Session";

interface NavItem {
  label: string;
  menu: MenuState;
  icon: string;
  disabled?: boolean;
}

export const TOP_ITEMS: NavItem[] = [
  { label: "Home", menu: "main", icon: "home" },
  { label: "Scanner", menu: "scanner", icon: "scanner" },
  { label: "Library", menu: "library", icon: "library" },
];

export const BOTTOM_ITEMS: NavItem[] = [
  { label: "Sync", menu: "cloudsync", icon: "cloudsync" },
  { label: "Playlists", menu: "playlist", icon: "playlist" },
  { label: "SongBook", menu: "songbook", icon: "songbook", disabled: true },
  { label: "Settings", menu: "settings", icon: "settings" },
];

function NavButton(props: { item: NavItem; ctx: Ctx }) {
  const { item, ctx } = props;
  const current = ctx.s.menuState === item.menu;
  return (
    <button class={"nav-item" + (current ? " current" : "")} disabled={current || item.disabled} title={item.label} aria-label={item.label} onClick={() => ctx.select(item.menu)}>
      <Icon name={item.icon} />
      <span>{item.label}</span>
    </button>
  );
}

function cloudClass(ctx: Ctx): string {
  if (ctx.connected && ctx.s.isCloudConnected) return "ok";
  if (ctx.s.isWaitingForCloudConnection) return "waiting";
  return "off";
}

export function Layout(props: { ctx: Ctx; onLogout: () => void; dark: boolean; onTheme: () => void }) {
  const { ctx } = props;
  const [drawer, setDrawer] = useState(false);
  const [llama, setLlama] = useState(false);
  const [askLogout, setAskLogout] = useState(false);
  const screen = (() => {
    switch (ctx.s.menuState) {
      case "scanner":
        return <Scanner ctx={ctx} />;
      case "library":
        return <Library ctx={ctx} />;
      case "playlist":
        return <Playlists ctx={ctx} />;
      case "settings":
        return <Settings ctx={ctx} />;
      case "cloudsync":
        return <Sync ctx={ctx} />;
      case "session":
        return <SessionControl ctx={ctx} />;
      default:
        return <Home />;
    }
  })();
  return (
    <div class={"layout" + (drawer ? " drawer-open" : "")}>
      <button class="drawer-toggle" aria-label="Menu" onClick={() => setDrawer(!drawer)}>
        ☰
      </button>
      <nav class="nav" onClick={() => setDrawer(false)}>
        <button class={"status net " + (ctx.connected ? "ok" : "off")} title="Network Connection" aria-label="Network Connection" onClick={() => ctx.client.socket.connect()}>
          <Icon name="network" />
        </button>
        <button class={"status cloud " + cloudClass(ctx)} title="Cloud Connection" aria-label="Cloud Connection" onClick={() => ctx.select("session")}>
          <Icon name="cloud" />
        </button>
        {TOP_ITEMS.map((i) => (
          <NavButton item={i} ctx={ctx} key={i.menu} />
        ))}
        <button class="nav-item" title="Theme" aria-label="Theme" onClick={props.onTheme}>
          <Icon name="theme" />
          <span>{props.dark ? "Dark" : "Light"}</span>
        </button>
        <div class="userid" title="Installation">
          {shortUserId(ctx.s.userId)
            .split(" ")
            .map((g, i) => (
              <div key={i}>{g}</div>
            ))}
        </div>
        <div class="nav-gap" />
        {BOTTOM_ITEMS.map((i) => (
          <NavButton item={i} ctx={ctx} key={i.menu} />
        ))}
        <button class="nav-item" title="Open Online Karaoke" aria-label="Open Online Karaoke" onClick={() => ctx.shell.openOnline()}>
          <Icon name="online" />
          <span>Online</span>
        </button>
        <button class="nav-item" title="Whip the Llama" aria-label="Whip the Llama" onClick={() => setLlama(true)}>
          <Icon name="llama" />
          <span>Llama</span>
        </button>
        <button class="nav-item" title="Logout" aria-label="Logout" onClick={() => setAskLogout(true)}>
          <Icon name="logout" />
          <span>Logout</span>
        </button>
      </nav>
      <main class="screen">{screen}</main>
      {llama && (
        <Modal title="Whip the Llama" onClose={() => setLlama(false)}>
          <p>It really whips the llama's mic stand: the best karaoke nights end with the whole room singing the chorus.</p>
          <p>
            <a href="https://en.wikipedia.org/wiki/Karaoke" target="_blank" rel="noopener noreferrer">
              A short history of karaoke
            </a>
          </p>
          <button onClick={() => setLlama(false)}>Close</button>
        </Modal>
      )}
      {askLogout && (
        <Modal title="Logout" onClose={() => setAskLogout(false)}>
          <p>Are you sure you want to log out?</p>
          <div class="row">
            <button
              class="danger"
              onClick={() => {
                setAskLogout(false);
                props.onLogout();
              }}
            >
              Yes
            </button>
            <button onClick={() => setAskLogout(false)}>Cancel</button>
          </div>
        </Modal>
      )}
    </div>
  );
}

