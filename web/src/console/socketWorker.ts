// The console's WebSocket worker (see workerSide.ts): the page's messages go to the
// sockets, and what they receive goes back to the page.
import { socketServer } from "./workerSide";
import type { FromWorker, ToWorker } from "./workerSocket";

const scope = self as unknown as { postMessage(m: FromWorker, transfer: Transferable[]): void; onmessage: ((ev: MessageEvent<ToWorker>) => void) | null };
const answer = socketServer((m, transfer = []) => scope.postMessage(m, transfer));
scope.onmessage = (ev) => answer(ev.data);
