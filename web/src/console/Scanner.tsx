// The scanner screen: the folder browser, the scan dialog and the scans panel.
import { useEffect, useRef, useState } from "preact/hooks";
import { Modal, Spinner } from "./ui/index";
import { Icon } from "./icons";
import { parentPath, pathSegments } from "./paths";
import { formatDuration, isEnded, isRunning, NAME_FORMATS, scanCount, scanPercent, scanStatus, ZIP_CHOICES, zipStrategy } from "./rules";
import type { Ctx } from "./context";
import type { DirEntry, ScanInfo } from "./types";

const LOCAL_PAGE = 100;

function entryIcon(e: DirEntry): string {
  if (e.isDir) return "folder";
  if (e.fileType === "zip") return "zip";
  if (e.isMedia) return "music";
  return "file";
}

function ScanDialog(props: { ctx: Ctx; onClose: () => void }) {
  const { ctx } = props;
  const [format, setFormat] = useState(NAME_FORMATS[0].value);
  const [zip, setZip] = useState(ZIP_CHOICES[0].action);
  const [folder, setFolder] = useState("");
  const needsFolder = ZIP_CHOICES.find((z) => z.action === zip)?.needsFolder ?? false;
  return (
    <Modal title={`Scan ${ctx.s.currentDir ?? ""}?`} onClose={props.onClose} class="scan-dialog">
      <label>
        Filename Format
        <select name="parseFormat" value={format} onChange={(e) => setFormat(e.currentTarget.value)}>
          {NAME_FORMATS.map((f) => (
            <option value={f.value} key={f.value}>
              {f.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Zipfile Handling
        <select name="zipfileStrategy" value={zip} onChange={(e) => setZip(e.currentTarget.value)}>
          {ZIP_CHOICES.map((z) => (
            <option value={z.action} key={z.action} disabled={!z.offered}>
              {z.label}
            </option>
          ))}
        </select>
      </label>
      {needsFolder && (
        <label>
          Extraction Folder
          <input name="extractionFolder" value={folder} onInput={(e) => setFolder(e.currentTarget.value)} />
        </label>
      )}
      <div class="row">
        <button
          class="primary"
          onClick={() => {
            ctx.dispatch({ kind: "waitScan" });
            ctx.client.request("SCAN_DIR", { path: ctx.s.currentDir, parseFormat: format, zipfileStrategy: zipStrategy(zip, folder) });
            props.onClose();
          }}
        >
          Begin
        </button>
        <button onClick={props.onClose}>Cancel</button>
      </div>
    </Modal>
  );
}

function requestedAt(v: unknown): string {
  return typeof v === "number" && v > 0 ? new Date(v * 1000).toLocaleString() : "";
}

function ScanRow(props: { scan: ScanInfo; ctx: Ctx }) {
  const { scan, ctx } = props;
  const st = scanStatus(scan);
  const pct = scanPercent(scan);
  return (
    <div class={"scan " + st}>
      <div class="scan-line">
        <span class="pct">{pct}%</span>
        <span class="counts">
          {scan.processed ?? 0} /{typeof scan.total === "number" ? scan.total : "?"}
        </span>
        <span class="when">{requestedAt(scan.requestedAt)}</span>
        {st === "complete" && <span class="took">{formatDuration(scan.scanDuration)}</span>}
        {isEnded(scan) ? (
          <button onClick={() => ctx.client.request("CLEAR_SCAN_DIR", scan.path)}>Clear</button>
        ) : (
          <button onClick={() => ctx.client.request("CANCEL_SCAN_DIR", scan.path)}>Cancel</button>
        )}
      </div>
      <div class="bar">
        <div style={{ width: `${pct}%` }} />
      </div>
      <div class="scan-path">{scan.path}</div>
    </div>
  );
}

export function Scanner({ ctx }: { ctx: Ctx }) {
  const { s } = ctx;
  const [dialog, setDialog] = useState(false);
  const [showScans, setShowScans] = useState(false);
  const [typed, setTyped] = useState(s.currentDir ?? "");
  const [localPage, setLocalPage] = useState(0);
  const scans = s.pendingScans ?? [];
  const running = scans.filter(isRunning).length;

  // The folder field follows the folder shown, except while the host is typing in it:
  // a listing that arrives then must not overwrite (or splice into) what is typed.
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setTyped(s.currentDir ?? "");
  }, [s.currentDir]);
  useEffect(() => setLocalPage(0), [s.dirList]);
  useEffect(() => {
    if (scans.length === 0) setShowScans(false);
  }, [scans.length]);

  const list = (path: string) => {
    editing.current = false;
    if (path === s.currentDir) {
      setTyped(path);
      return;
    }
    ctx.dispatch({ kind: "waitDir" });
    ctx.client.request("LIST_DIR", path);
  };
  const page = s.dirPageInfo;
  const turn = (by: number) => {
    if (!page || s.currentDir === null) return;
    ctx.dispatch({ kind: "waitDir" });
    ctx.client.request("LIST_DIR", s.currentDir, { ...page, currentPage: page.currentPage + by });
  };
  const scanning = scans.some((x) => x.path === s.currentDir && isRunning(x));
  const entries = page ? s.dirList : s.dirList.slice(localPage * LOCAL_PAGE, (localPage + 1) * LOCAL_PAGE);
  const localPages = Math.ceil(s.dirList.length / LOCAL_PAGE);

  return (
    <div class="scanner">
      <div class="crumbs">
        {pathSegments(s.currentDir, s.fileSeparator).map((seg) => (
          <button class="crumb" key={seg.path} onClick={() => list(seg.path)}>
            {seg.label}
          </button>
        ))}
        <button class="primary scan-button" disabled={scanning || !s.currentDir} onClick={() => setDialog(true)}>
          Scan ({scanCount(page, s.dirList.length)})
        </button>
      </div>
      <div class="tools">
        <button title="home" aria-label="home" disabled={s.isHome} onClick={() => list(s.homeDir || "__HOME__")}>
          ⌂ home
        </button>
        <button title="up" aria-label="up" disabled={s.currentDir === null} onClick={() => s.currentDir !== null && list(parentPath(s.currentDir, s.fileSeparator))}>
          ↑ up
        </button>
        <button onClick={() => list("__DRIVES__")}>Drives</button>
        <form
          class="enter-folder"
          onSubmit={(e) => {
            e.preventDefault();
            if (typed.trim()) list(typed.trim());
          }}
        >
          <input name="folder" aria-label="Enter Folder" placeholder="Enter Folder" value={typed} onInput={(e) => {
              editing.current = true;
              setTyped(e.currentTarget.value);
            }} />
          <button type="submit">Submit</button>
        </form>
        <button class="scans-toggle" disabled={scans.length === 0} onClick={() => setShowScans(!showScans)}>
          {showScans ? "Hide Scans" : "Scans"} <span class="badge">{running}</span>
        </button>
      </div>
      {showScans ? (
        <div class="scans">
          {/* A folder scanned again is listed twice until the new scan ends: its
              finished record and the new scan, told apart by their numbers. */}
          {scans.map((x) => (
            <ScanRow scan={x} ctx={ctx} key={x.id != null ? `${x.id}` : x.path} />
          ))}
        </div>
      ) : s.waitingForDirlist ? (
        <Spinner small />
      ) : (
        <>
          <ul class="dirlist">
            {entries.map((e) => (
              <li key={e.path} class={e.isDir ? "dir" : "file"} onClick={() => e.isDir && list(e.path)}>
                <span class="ico">
                  <Icon name={entryIcon(e)} size={16} />
                </span>
                <span class="name">{e.name}</span>
                <span class="path">{e.path}</span>
              </li>
            ))}
          </ul>
          {page && page.totalPages > 1 && (
            <div class="pager">
              <button disabled={page.currentPage <= 1} onClick={() => turn(-1)}>
                back
              </button>
              <span>
                {page.currentPage} / {page.totalPages}
              </span>
              <button disabled={page.currentPage >= page.totalPages} onClick={() => turn(1)}>
                next
              </button>
            </div>
          )}
          {!page && localPages > 1 && (
            <div class="pager">
              <button disabled={localPage === 0} onClick={() => setLocalPage(localPage - 1)}>
                back
              </button>
              <span>
                {localPage + 1} / {localPages}
              </span>
              <button disabled={localPage + 1 >= localPages} onClick={() => setLocalPage(localPage + 1)}>
                next
              </button>
            </div>
          )}
        </>
      )}
      {dialog && <ScanDialog ctx={ctx} onClose={() => setDialog(false)} />}
    </div>
  );
}
