// A file dropped on the page would open in its place (the page cannot learn
// its path anyway): the drop is taken, and the person is told what works.
import { useEffect } from "preact/hooks";

export const DROP_HINT = "Dropping files works in the desktop application; here, type or browse to a path";

export function useDropHint(say: (text: string) => void): void {
  useEffect(() => {
    const over = (e: DragEvent) => e.preventDefault();
    const drop = (e: DragEvent) => {
      e.preventDefault();
      say(`${DROP_HINT}.`);
    };
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, []);
}
