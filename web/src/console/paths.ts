// Folder paths as the scanner screen splits and climbs them, for "/" and "\" systems.

export interface PathSegment {
  label: string;
  path: string;
}

const DRIVE = /^[A-Za-z]:$/;

function parts(path: string, sep: string): string[] {
  const p = path.split(sep);
  while (p.length > 1 && p[p.length - 1] === "") p.pop();
  return p;
}

/** One button per segment of the folder; each lists the folder made of the segments up to it. */
export function pathSegments(path: string | null, sep: string): PathSegment[] {
  if (!path || !sep) return path ? [{ label: path, path }] : [];
  const p = parts(path, sep);
  const out: PathSegment[] = [];
  for (let i = 0; i < p.length; i++) {
    if (p[i] === "" && i > 0) continue;
    const joined = p.slice(0, i + 1).join(sep);
    if (i === 0 && p[0] === "") out.push({ label: sep, path: sep });
    else out.push({ label: p[i], path: DRIVE.test(joined) ? joined + sep : joined });
  }
  return out;
}

/** The parent folder: the path without its last segment; a root, a drive or a single segment stays as it is. */
export function parentPath(path: string, sep: string): string {
  if (!sep) return path;
  const p = parts(path, sep);
  if (p.length <= 1) return path;
  p.pop();
  const joined = p.join(sep);
  if (joined === "") return sep;
  return DRIVE.test(joined) ? joined + sep : joined;
}
