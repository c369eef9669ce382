#!/usr/bin/env bash
# Runs a command inside the test rigs and stops them afterwards:
#   - an X server (Xvfb) with a tray host (trayer)
#   - a private session bus with gnome-keyring unlocked by a test password
#   - a PulseAudio daemon with a null speaker and a virtual microphone
# The virtual microphone records whatever is played into the sink named by
# PARLWISE_TEST_MIC_FEED (e.g. `paplay -d "$PARLWISE_TEST_MIC_FEED" speech.wav`).
# Usage: tests/support/with-rigs.sh <command> [args...]
set -euo pipefail

if [ -z "${PARLWISE_RIGS_INNER:-}" ]; then
  exec dbus-run-session -- env PARLWISE_RIGS_INNER=1 "$0" "$@"
fi

rig="$(mktemp -d /tmp/parlwise-rigs.XXXXXX)"
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$rig"
}
trap cleanup EXIT
log() { echo "[rigs] $*" >&2; }

export XDG_RUNTIME_DIR="$rig/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# X server on a display number it picks itself (-displayfd), so parallel rigs never collide.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$rig/display" >"$rig/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$rig/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '[:space:]' <"$rig/display")"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { log "Xvfb did not start"; cat "$rig/xvfb.log" >&2; exit 1; }
trayer --edge top --align right --widthtype pixel --width 120 --height 24 >"$rig/trayer.log" 2>&1 &
pids+=($!)

# Keyring on the session bus, unlocked with the test password.
export PARLWISE_TEST_KEYRING_PASSWORD="parlwise-test"
mkdir -p "$rig/keyring-home"
printf '%s' "$PARLWISE_TEST_KEYRING_PASSWORD" |
  XDG_DATA_HOME="$rig/keyring-home" gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$rig/keyring.env" 2>"$rig/keyring.log" &
pids+=($!)
secrets_ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 400); do secrets_ready && break; sleep 0.05; done
secrets_ready || { log "gnome-keyring did not start"; cat "$rig/keyring.log" >&2; exit 1; }
# Only printed when the control socket is not in its standard place under XDG_RUNTIME_DIR.
keyring_control="$(grep -m1 '^GNOME_KEYRING_CONTROL=' "$rig/keyring.env" || true)"
[ -z "$keyring_control" ] || export "${keyring_control?}"

# Sound server with a virtual microphone fed from a null sink.
mkdir -p "$rig/pulse"
cat >"$rig/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$rig/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=parlwise_speaker sink_properties=device.description=ParlwiseSpeaker
load-module module-null-sink sink_name=parlwise_mic_feed sink_properties=device.description=ParlwiseMicFeed
load-module module-remap-source master=parlwise_mic_feed.monitor source_name=parlwise_mic source_properties=device.description=ParlwiseVirtualMicrophone
set-default-sink parlwise_speaker
set-default-source parlwise_mic
PA
HOME="$rig/pulse" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  -F "$rig/pulse/default.pa" --log-target=file:"$rig/pulse/pulse.log" >/dev/null 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$rig/pulse/native"
export PARLWISE_TEST_MIC_FEED=parlwise_mic_feed
export PARLWISE_TEST_MIC=parlwise_mic
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { log "PulseAudio did not start"; cat "$rig/pulse/pulse.log" >&2; exit 1; }

# Model downloads go to a closed loopback port unless a test serves its own hub.
export HF_ENDPOINT="${HF_ENDPOINT:-http://127.0.0.1:9/}"
export PARLWISE_RIGS=1
set +e
"$@"
status=$?
set -e
exit $status
