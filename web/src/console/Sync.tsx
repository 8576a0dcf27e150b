// The library sync screen.
import { guestAppDisplayAddress } from "../shared/config";
import { ConfirmButton } from "./ui/index";
import { venueCode } from "./rules";
import type { Ctx } from "./context";

export function Sync({ ctx }: { ctx: Ctx }) {
  const { s } = ctx;
  return (
    <div class="sync">
      <h2>Sync your songs to the cloud</h2>
      <p>
        Searchable at <code>{guestAppDisplayAddress() + venueCode(s.karaokeSessions)}</code>
      </p>
      {s.waitingForCloudSync && <p class="sync-state">Waiting</p>}
      {s.isCloudSyncing && <p class="sync-state">Syncing</p>}
      <div class="row">
        <button
          class="primary"
          onClick={() => {
            ctx.dispatch({ kind: "waitSync" });
            ctx.client.request("SYNC");
          }}
        >
          Sync
        </button>
        <ConfirmButton label="Clear Cloud Songs" question="Are you sure?" yes="Clear Cloud Songs" onConfirm={() => ctx.client.request("CLEAR_CLOUD_SONGS")} />
      </div>
    </div>
  );
}
