#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked, empty
# gnome-keyring as its Secret Service, so the credential store is tested
# against a real keyring without touching the user's own.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovi-keyring-XXXXXX")
# The keyring daemon leaves the session on its own once the bus is gone,
# except when the command ended before the daemon was up: end the daemons
# of this scratch home (and only those) by their process id.
cleanup() {
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "HOME=$scratch/home"; then
      kill "${p#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export TOVI_REAL_KEYRING_TEST=1
# An empty password line on standard input creates and unlocks the login
# keyring (with no line at all the daemon creates no keyring).
dbus-run-session -- sh -c \
  'printf "\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
