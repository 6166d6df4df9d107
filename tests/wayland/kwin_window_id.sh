#!/usr/bin/env bash
# Prints KWin's id (its internal UUID, as KDE's screen-cast portal names a window) of the window
# titled TITLE: a KWin script lists the windows into KWin's log (desktop_env.sh turns on the
# scripting log category), read back from there.
#   kwin_window_id.sh TITLE     (inside desktop_env.sh --desktop kde)
set -euo pipefail
title=$1
log=$TAVRO_WL_OUT/kwin.log
name=tavro-list-$$-$RANDOM
script=$TMPDIR/$name.js
cat >"$script" <<JS
var ws = workspace.clientList();
for (var i = 0; i < ws.length; i++) print("$name " + ws[i].internalId + " " + ws[i].caption);
JS
id=$(gdbus call --session --dest org.kde.KWin --object-path /Scripting \
  --method org.kde.kwin.Scripting.loadScript "$script" "$name" | sed 's/[^0-9-]//g')
[[ $id =~ ^[0-9]+$ ]] || { echo "kwin_window_id: KWin did not load the script ($id)" >&2; exit 1; }
gdbus call --session --dest org.kde.KWin --object-path "/$id" --method org.kde.kwin.Script.run >/dev/null
for _ in $(seq 100); do
  uuid=$(awk -v n="$name" -v t="$title" '{ for (i = 1; i < NF; i++) if ($i == n) { c = $(i + 2); for (j = i + 3; j <= NF; j++) c = c " " $j; if (c == t) print $(i + 1) } }' "$log" | head -n 1)
  [[ -n $uuid ]] && break
  sleep 0.1
done
gdbus call --session --dest org.kde.KWin --object-path /Scripting \
  --method org.kde.kwin.Scripting.unloadScript "$name" >/dev/null 2>&1 || true
rm -f "$script"
[[ -n ${uuid:-} ]] || { echo "kwin_window_id: no window titled $title" >&2; exit 1; }
echo "$uuid"
