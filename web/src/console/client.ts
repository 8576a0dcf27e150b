// The console's requests: request frames over the page's one socket, and the session
// commands that travel inside them as cloud envelopes.
import { nextRequestCmi, requestFrame, staffCommand, type PageSocket } from "../shared/connection";
import type { PageRequest, PayloadArgs, RequestArgs, RequestFrame, StaffCommand, StaffCommands } from "../shared/messages";

/**
 * The frame of one staff command, or the reason it is not sent. The envelope takes its
 * number before the frame does: the counter is shared.
 */
export function commandFrame<T extends StaffCommand>(senderId: string | null, destId: string | null, type: T, ...payload: PayloadArgs<StaffCommands, T>): RequestFrame | string {
  if (!destId) return "no destId";
  if (!senderId) return "no senderId";
  const volume: unknown = payload[0];
  if (type === "VOLUME" && !(typeof volume === "number" && volume >= 0 && volume <= 100)) return "volume out of range";
  const envelope = staffCommand(senderId, destId, nextRequestCmi(), type, ...payload);
  return requestFrame("CLOUD_ACTION", envelope);
}

export class ConsoleClient {
  constructor(readonly socket: PageSocket) {}

  /** Sends a request; returns its "cmi", which the reply to it carries. */
  request<T extends PageRequest>(type: T, ...args: RequestArgs<T>): string {
    const frame = requestFrame(type, ...args);
    this.socket.send(frame);
    return frame.cmi;
  }

  command<T extends StaffCommand>(senderId: string | null, destId: string | null, type: T, ...payload: PayloadArgs<StaffCommands, T>): void {
    const f = commandFrame(senderId, destId, type, ...payload);
    if (typeof f === "string") console.debug(f);
    else this.socket.send(f);
  }
}
