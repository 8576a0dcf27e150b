// The home screen and its information panel.
import { useState } from "preact/hooks";
import { DEFAULT_LOCAL_CODE, DEFAULT_LOCAL_USER } from "../shared/config";

type Entry = [string, string] | [string];

export const INFO: [string, Entry[]][] = [
  [
    "Modes:",
    [
      ["Request Only", "guests can add songs to request list ( with a note ). Enable non library requests to allow guests to request songs not in your library."],
      ["Std", "guests may add songs to current playlist"],
      ["Std Open", "guests also control play/pause/next/volume"],
      ["VQ", "guests can add songs to request list ( with a note ), no controls, VQ must approve song before its added to playlist"],
      ["Slideshow", "requests and controls are disabled"],
    ],
  ],
  [
    "Toggles:",
    [
      ["Banner", "Hide/Show banner ( off also hides QR/Url/Code )"],
      ["QR", "Hide/Show QR code"],
      ["Join Link", "Hide/Show Join URL"],
      ["Join Code", "Hide/Show Join Code"],
      ["Playlist", "Hide/Show Playlist"],
      ["Scall Banner (Marquee)", "Hide/Show Scrolling Banner ( hides Banner and Playlist )"],
      ["Volume", "Hide/Show Volume"],
      ["Progress", "Hide/Show Song Progress Bar"],
      ["Controls", "Hide/Show On Screen Controls"],
      ["Non Lib Requests", "Allow Guests to Request Songs Not In Library"],
      ["Announce", "Hide/Show Announcements"],
      ["Accept Non Library Requests", "Allow Guests to Request Songs Not In Library"],
    ],
  ],
  ["New Session:", [["clears playlist and request list, ejects all guests, changes join code"]]],
  ["Join Code:", [["guests must enter it to join session"], ["changing it does not eject current guests ( use New Session)"]]],
  ["Volume", [["player volume"]]],
  ["Show Upcoming:", [["max number of songs in current playlist viewable to guests"]]],
  [
    "Media mode:",
    [
      ["Cloud", "use cloud storage of songs"],
      ["Local", "only use local media"],
    ],
  ],
  [
    "On Song End:",
    [
      ["Pause", "load next song and pause"],
      ["Autoplay", "load next song and play"],
      ["Delay (x)", "load next song and play after x seconds"],
    ],
  ],
  [
    "Singer/Playlist Ordering:",
    [
      ["Std", "add next song in order added"],
      ["Random", "add next song randomly to playlist ( not changing next up )"],
      ["Since Last Sang", "prioritize singers by time since they last sang ( first time singers go to top )"],
      ["Surprise", "you tell me"],
    ],
  ],
  [
    "Player Display:",
    [
      ["Info Bar", "show banner on player ( disabling also hides Qr Code )"],
      ["Playlist", "show upcoming songs ( up to Show Upcoming limit )"],
      ["Qr Code", "show qrcode that include venue and join code ( auto joins guest )"],
    ],
  ],
  [
    "Player Options:",
    [
      ["Screensaver Image", "displayed when no songs are active"],
      ["Slides"],
      ["Styles", "custom styles to match your brand"],
    ],
  ],
  [
    "Requestlist Options:",
    [
      ["Approve", "add song to playlist ( using Ordering setting )"],
      ["Reject"],
      ["Clear List"],
    ],
  ],
];

export function Home() {
  const [open, setOpen] = useState(false);
  return (
    <div class="home">
      <h2>Kovira</h2>
      {!open && (
        <button class="primary" onClick={() => setOpen(true)}>
          Open Info
        </button>
      )}
      {open && (
        <div class="info-panel">
          <p>Default local login ( Edit it in Settings)</p>
          <p class="default-login">
            <span>{DEFAULT_LOCAL_USER}</span> / <code>{DEFAULT_LOCAL_CODE}</code>
          </p>
          <p>For best playback, use Chrome for player</p>
          {INFO.map(([heading, entries]) => (
            <section key={heading}>
              <h4>{heading}</h4>
              <dl>
                {entries.map((e, i) => (
                  <div key={i}>
                    {e.length === 2 ? (
                      <>
                        <dt>{e[0]}</dt>
                        <dd>{e[1]}</dd>
                      </>
                    ) : (
                      <dd>{e[0]}</dd>
                    )}
                  </div>
                ))}
              </dl>
            </section>
          ))}
          <button onClick={() => setOpen(false)}>Close</button>
        </div>
      )}
    </div>
  );
}
