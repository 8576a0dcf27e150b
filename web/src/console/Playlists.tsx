// The song lists: cards, selection and the create or edit form with its tags.
import { useState } from "preact/hooks";
import type { Ctx } from "./context";
import type { SonglistUpdate } from "../shared/messages";
import type { Songlist } from "./types";

export const MAX_TAGS = 10;

/** The request a submitted form sends, or the form's complaint. */
export function songlistRequest(selected: Songlist | null, name: string, tags: string[], typingTag: string): { type: "INSERT_SONGLIST" | "UPDATE_SONGLIST"; payload: SonglistUpdate } | string {
  const all = typingTag.trim() ? [...tags, typingTag.trim()] : tags;
  if (!name.trim()) return "Name is required";
  if (all.length > MAX_TAGS) return `Tags limit is ${MAX_TAGS}`;
  return { type: selected ? "UPDATE_SONGLIST" : "INSERT_SONGLIST", payload: { id: selected ? selected.id : null, name: name.trim(), tags: all, songs: null } };
}

function ListForm(props: { selected: Songlist | null; onSubmit: (type: "INSERT_SONGLIST" | "UPDATE_SONGLIST", payload: SonglistUpdate) => void; onClose: () => void }) {
  const [name, setName] = useState(props.selected?.name ?? "");
  const [tags, setTags] = useState<string[]>(props.selected?.tags ?? []);
  const [tag, setTag] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const addTag = () => {
    if (tag === null) return;
    const t = tag.trim();
    if (t && tags.length >= MAX_TAGS) {
      setError(`Tags limit is ${MAX_TAGS}`);
      return;
    }
    if (t) setTags([...tags, t]);
    setTag(null);
  };
  return (
    <form
      class="listform"
      onSubmit={(e) => {
        e.preventDefault();
        const r = songlistRequest(props.selected, name, tags, tag ?? "");
        if (typeof r === "string") {
          setError(r);
          return;
        }
        props.onSubmit(r.type, r.payload);
        props.onClose();
      }}
    >
      <label>
        Name
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <div class="chips">
        {tags.map((t, i) => (
          <span class="chip" key={i}>
            {t}
            <button type="button" aria-label={`remove ${t}`} onClick={() => setTags(tags.filter((_, j) => j !== i))}>
              ×
            </button>
          </span>
        ))}
      </div>
      {tag === null ? (
        <button type="button" onClick={() => setTag("")}>
          Create Tag
        </button>
      ) : (
        <span class="tagfield">
          <label>
            Tag
            <input name="tag" value={tag} onInput={(e) => setTag(e.currentTarget.value)} />
          </label>
          <button type="button" aria-label="confirm tag" onClick={addTag}>
            ✓
          </button>
          <button type="button" aria-label="cancel tag" onClick={() => setTag(null)}>
            ✗
          </button>
        </span>
      )}
      {error && <div class="formerror">{error}</div>}
      <button type="submit" class="primary">
        {props.selected ? "Save" : "Create"}
      </button>
    </form>
  );
}

export function Playlists({ ctx }: { ctx: Ctx }) {
  const [selectedId, setSelectedId] = useState<number | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const selected = ctx.s.playlists.find((p) => p.id === selectedId) ?? null;
  return (
    <div class="playlists">
      <div class="row">
        {selected && (
          <span class="selected-list">
            {selected.name}
            <button onClick={() => setSelectedId(null)}>Cancel</button>
          </span>
        )}
        {!formOpen ? (
          <button class="primary" onClick={() => setFormOpen(true)}>
            Create
          </button>
        ) : (
          <button onClick={() => setFormOpen(false)}>Cancel</button>
        )}
      </div>
      {formOpen && <ListForm key={selectedId ?? "new"} selected={selected} onSubmit={(t, p) => ctx.client.request(t, p)} onClose={() => setFormOpen(false)} />}
      <div class="cards">
        {ctx.s.playlists.map((p, i) => (
          <div class={"card" + (p.id === selectedId ? " selected" : "")} key={`${p.id}-${i}`} onClick={() => setSelectedId(p.id)}>
            <div class="card-name">{p.name}</div>
            <div class="card-tags">
              {(p.tags ?? []).map((t, j) => (
                <span class="chip" key={j}>
                  {t}
                </span>
              ))}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
