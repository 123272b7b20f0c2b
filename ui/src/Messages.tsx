// What the page has to say above the list: that the server is gone or being
// reached, how an Add goes, and the last command's answer.
import type { Notice } from "./commands";
import type { Link } from "./connection";
import { formatCount } from "./format";

interface Props {
  link: Link;
  including: { count: number; name: string } | null;
  notice: Notice | null;
  onDismiss: () => void;
}

export function Messages({ link, including, notice, onDismiss }: Props) {
  return (
    <>
      {link !== "online" && (
        <div class={`banner ${link}`} role="alert">
          {link === "offline"
            ? "The server has stopped or cannot be reached. Start it again (./run); this page reconnects by itself."
            : "Connecting to the server…"}
        </div>
      )}
      <div class="messages" aria-live="polite">
        {including && (
          <p class="including">
            Reading… {formatCount(including.count, "image", "images")} found
            {including.name && <> — <span class="sample">{including.name}</span></>}
          </p>
        )}
        {notice && (
          <p class={notice.error ? "notice error" : "notice"}>
            {notice.text}{" "}
            <button type="button" class="link" onClick={onDismiss}>Dismiss</button>
          </p>
        )}
      </div>
    </>
  );
}
