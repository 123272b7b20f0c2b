// The page inside the desktop application's window: the window offers a
// message handler "browse" that opens the desktop's own file chooser and adds
// what the person picks (the page hears of it through its watch of the
// registry). In a browser tab there is no such handler.

interface MessageHandler {
  postMessage(message: string): void;
}

function browseHandler(): MessageHandler | undefined {
  const w = window as unknown as { webkit?: { messageHandlers?: { browse?: MessageHandler } } };
  return w.webkit?.messageHandlers?.browse;
}

// True when the window's file chooser was opened (the page then opens nothing itself).
export function browseInWindow(): boolean {
  const handler = browseHandler();
  if (handler === undefined) return false;
  handler.postMessage("add");
  return true;
}
