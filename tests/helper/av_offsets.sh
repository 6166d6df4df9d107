#!/usr/bin/env bash
# Sound against picture in a recording of `x_scene flash`: for every flash (the area turning
# from dark to light) the nearest beep onset (the end of a silence) within 0.4 s, printed as
#   <flash time in s> <beep minus flash in ms>
# Used by the A/V test and bench/helper/avsync.sh.
#
#   av_offsets.sh FILE W:H:X:Y    (the flashing area of the picture, as for ffmpeg's crop)
set -euo pipefail
file=$1
crop=$2
flashes=$(ffmpeg -v error -i "$file" -map 0:v \
  -vf "crop=$crop,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-" -f null - |
  awk '/pts_time:/{sub(/.*pts_time:/, ""); t=$1} /YAVG=/{sub(/.*YAVG=/, ""); y=$1+0;
        if (y > 128 && prev <= 128 && seen) print t; prev=y; seen=1}')
beeps=$(ffmpeg -v info -nostats -i "$file" -map 0:a -af silencedetect=noise=-30dB:d=0.05 -f null - 2>&1 |
  sed -n 's/.*silence_end: \([0-9.]*\).*/\1/p')
for f in $flashes; do
  awk -v f="$f" -v beeps="$beeps" 'BEGIN{
    n = split(beeps, b, "\n"); best = 1e9
    for (i = 1; i <= n; i++) if (b[i] != "" && (b[i] - f)^2 < best^2) best = b[i] - f
    if (best < 0.4 && best > -0.4) printf "%.3f %.0f\n", f, best * 1000 }'
done
