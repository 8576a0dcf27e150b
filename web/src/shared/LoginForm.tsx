// The local login form of both pages: it refuses empty fields itself and shows the
// page's refusal under the fields.
import { useState } from "preact/hooks";

export function LoginForm(props: { disabled: boolean; error: string | null; onSubmit: (u: string, p: string) => void; userPlaceholder?: string }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [formError, setFormError] = useState<string | null>(null);
  return (
    <div class="loginpage">
      {props.disabled && <h2>Disabled</h2>}
      <form
        class="loginform"
        onSubmit={(e) => {
          e.preventDefault();
          if (!username || !password) {
            setFormError("Username and password are required");
            return;
          }
          setFormError(null);
          props.onSubmit(username, password);
        }}
      >
        <label>
          Username
          <input name="username" type="text" placeholder={props.userPlaceholder} autocomplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Local Password
          <input name="password" type="password" placeholder="*******" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <button type="submit">Submit</button>
        {(formError ?? props.error) && <div class="loginerror">{formError ?? props.error}</div>}
      </form>
    </div>
  );
}
