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
# WebKit runs its web processes in a bubblewrap sandbox, which cannot set up
# its namespaces for root inside a container; the test run (only) goes without it.
if [ "$(id -u)" = 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export GDK_BACKEND=x11
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
