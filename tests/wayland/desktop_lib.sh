# What the two private desktops (wayland_env.sh: sway; desktop_env.sh: GNOME or KDE) do alike
# inside their D-Bus session: start services with logs, wait for them, and stop them all.
# Sourced; the caller sets $out (the log folder), $pids (an array) and $lib_who (the name its
# messages start with).

wait_for() {  # wait_for WHAT SECONDS CMD...: polls CMD every 20 ms
  local what=$1 n=$(($2 * 50)); shift 2
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.02; done
  echo "$lib_who: timed out waiting for $what" >&2
  return 1
}
start() {  # start NAME CMD...: in the background, its output to $out/NAME.log
  local name=$1; shift
  "$@" >"$out/$name.log" 2>&1 &
  pids+=($!)
}
bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
bus_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
stop_all() {  # stop_all BUS-NAME...: everything started, newest first, and the named services
  local n p i
  # Services the bus started for the portal are not our children: stop them by their pid too.
  for n in "$@"; do
    p=$(bus_pid "$n"); [[ -n "$p" ]] && pids+=("$p")
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 100); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
    fusermount3 -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/doc"
  fi
}
