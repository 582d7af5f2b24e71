#!/bin/sh
# Runs a command the way CI runs the desktop program: inside a private
# D-Bus session, on a private X display (Xvfb) with a window manager
# (openbox), with scratch XDG folders, so no test touches the user's own.
set -eu
if [ "${TOVI_DISPLAY_INNER:-}" != 1 ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovi-display-XXXXXX")
  # A folder left behind never turns a passed run into a failure.
  trap 'rm -rf "$scratch" 2>/dev/null || true' EXIT
  mkdir -m 700 "$scratch/home" "$scratch/runtime"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" TOVI_DISPLAY_SCRATCH="$scratch"
  export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
  export XDG_CACHE_HOME="$scratch/home/.cache" XDG_STATE_HOME="$scratch/home/.local/state"
  # Without a shader cache no web process of the program under test is
  # still writing into the scratch folder when it is removed.
  export MESA_SHADER_CACHE_DISABLE=true
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  status=0
  TOVI_DISPLAY_INNER=1 dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi

scratch=$TOVI_DISPLAY_SCRATCH
# Xvfb picks a free display number and writes it to descriptor 3; a test
# that needs a bigger screen names it in TOVI_DISPLAY_SCREEN (WxHxDepth).
Xvfb -displayfd 3 -screen 0 "${TOVI_DISPLAY_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
openbox_pid=
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
# Both waits allow a minute: a loaded machine starts them slowly.
for _ in $(seq 600); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"
# openbox now and then fails to open a display that has only just come up
# on a loaded machine; it is started again when it has ended.
for _attempt in 1 2 3 4 5; do
  openbox >>"$scratch/openbox.log" 2>&1 &
  openbox_pid=$!
  for _ in $(seq 600); do
    wmctrl -m >/dev/null 2>&1 && break
    kill -0 "$openbox_pid" 2>/dev/null || break
    sleep 0.1
  done
  wmctrl -m >/dev/null 2>&1 && break
  kill "$openbox_pid" 2>/dev/null || true
  wait "$openbox_pid" 2>/dev/null || true
  openbox_pid=
  sleep 0.5
done
wmctrl -m >/dev/null 2>&1 || { echo "openbox did not start" >&2; cat "$scratch/openbox.log" >&2; exit 1; }
export TOVI_DISPLAY_TEST=1
# Tests that need the window manager held still signal it by this id.
export TOVI_DISPLAY_WM_PID=$openbox_pid
status=0
"$@" || status=$?
exit $status
