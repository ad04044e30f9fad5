# Sourced by scripts/test: starts a private headless desktop (Xvfb with two monitors,
# openbox, picom, trayer) and a private PulseAudio with a virtual microphone, and stops
# them again. Everything started is recorded in STARTED_PIDS and stopped in reverse order.

STARTED_PIDS=()

start_bg() {
  "$@" >>"$SESSION_DIR/desktop.log" 2>&1 &
  STARTED_PIDS+=($!)
}

# For programs whose standard output is data (the recorders): only their messages are logged.
start_bg_discarding_output() {
  "$@" >/dev/null 2>>"$SESSION_DIR/desktop.log" &
  STARTED_PIDS+=($!)
}

stop_started() {
  local i
  for ((i=${#STARTED_PIDS[@]}-1; i>=0; i--)); do
    kill "${STARTED_PIDS[$i]}" 2>/dev/null || true
  done
  for ((i=${#STARTED_PIDS[@]}-1; i>=0; i--)); do
    wait "${STARTED_PIDS[$i]}" 2>/dev/null || true
  done
  STARTED_PIDS=()
}

wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then echo "timed out waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

free_display() {
  local n
  for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then echo ":$n"; return; fi
  done
  echo ":199"
}

selection_owned() { [[ "$("$SELECTION_OWNER" "$1")" != "0" ]]; }

# Monitor layout of the test desktop: A is 1920x1080 at the origin, B 1280x1024 to its right.
# DESKTOP_SCREEN_SIZE, DESKTOP_MONITOR_A and DESKTOP_MONITOR_B change the screen, A and B;
# DESKTOP_MONITORS, a list of name=geometry words in xrandr's --setmonitor form, replaces A
# and B (the benchmarks do).
start_desktop() {
  export DISPLAY
  DISPLAY=$(free_display)
  start_bg Xvfb "$DISPLAY" -screen 0 "${DESKTOP_SCREEN_SIZE:-3200x1080}x24" -nolisten tcp -noreset
  wait_for 10 xdpyinfo
  if [[ -n ${DESKTOP_MONITORS:-} ]]; then
    local monitor output=screen
    for monitor in $DESKTOP_MONITORS; do
      xrandr --setmonitor "${monitor%%=*}" "${monitor#*=}" "$output"
      output=none
    done
  else
    xrandr --setmonitor A "${DESKTOP_MONITOR_A:-1920/508x1080/286+0+0}" screen
    xrandr --setmonitor B "${DESKTOP_MONITOR_B:-1280/338x1024/270+1920+0}" none
  fi
  start_bg openbox --sm-disable
  start_bg picom --config /dev/null --backend xrender
  start_bg trayer --edge top --align right --widthtype request --height 24
  wait_for 10 selection_owned _NET_WM_CM_S0
  wait_for 10 selection_owned _NET_SYSTEM_TRAY_S0
  export MIRELO_TEST_DESKTOP=1
}

start_sound() {
  local d="$SESSION_DIR/pulse"
  mkdir -p "$d/xdg" "$d/home"; chmod 700 "$d/xdg"
  XDG_RUNTIME_DIR=$d/xdg HOME=$d/home PULSE_RUNTIME_PATH=$d/xdg start_bg \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --log-target=file:"$d/pa.log" \
      -L "module-native-protocol-unix socket=$d/native auth-anonymous=1" \
      -L "module-null-sink sink_name=spk rate=48000 channels=2 norewinds=1" \
      -L "module-null-sink sink_name=micsink rate=48000 channels=1 norewinds=1" \
      -L "module-remap-source master=micsink.monitor source_name=vmic channels=1" \
      -L module-always-sink
  export PULSE_SERVER=unix:$d/native
  wait_for 10 pactl info
  pactl set-default-sink spk
  pactl set-default-source vmic
  # Keep-alive readers: an idle null sink renders 2 s blocks and delays new streams.
  start_bg_discarding_output parec -d spk.monitor --latency-msec=10 --raw
  start_bg_discarding_output parec -d micsink.monitor --latency-msec=10 --raw
  export MIRELO_TEST_SOUND=1
}

# Inside the tests' D-Bus session: gnome-keyring's Secret Service with a login keyring that it
# creates in the fresh HOME and unlocks with a throw-away password. stop_keyring ends it.
secret_service_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets
}
# Its password stays in the session folder (0600), so that a test can lock the keyring and
# open it again.
start_keyring() {
  local password_file="$SESSION_DIR/keyring-password"
  (umask 077; head -c 24 /dev/urandom | base64 | tr -d '\n' >"$password_file")
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$password_file" \
    >>"$SESSION_DIR/desktop.log" 2>&1 &
  KEYRING_PID=$!
  wait_for 10 secret_service_owned
  export MIRELO_TEST_KEYRING=1 MIRELO_TEST_KEYRING_PASSWORD_FILE=$password_file
}
stop_keyring() {
  if [[ -n "${KEYRING_PID:-}" ]]; then kill "$KEYRING_PID" 2>/dev/null || true; wait "$KEYRING_PID" 2>/dev/null || true; fi
}
