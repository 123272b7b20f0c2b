#!/bin/sh
# Runs a test program on a virtual X display with a session bus of its own, as
# a desktop session would give the application. Exits 77 (ctest: skipped) with
# a message when no display server can be started here.
set -u
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "SKIPPED: xvfb-run or dbus-run-session is missing (packages xvfb, dbus)" >&2
  exit 77
fi
if ! xvfb-run -a true >/dev/null 2>&1; then
  echo "SKIPPED: the virtual X server (Xvfb) cannot start here" >&2
  exit 77
fi
# Xvfb has no GPU: WebKit's accelerated compositing leaves the view blank
# there, so the test run (only) draws the page in software. The web process
# sandbox stays on.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export GDK_BACKEND=x11
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
