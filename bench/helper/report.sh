# report NAME FILE TIMEFILE SECONDS: CPU time and peak RSS (from /usr/bin/time -v), frames
# written against frames expected (duration x the stream's frame rate, 30 for ffmpeg) and
# size per minute of one recording. Sourced by the benchmark scripts.
report() {
  local name=$1 file=$2 timefile=$3 secs=$4
  local frames dur cpu rss size fps
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$file")
  fps=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$file")
  case $name in ffmpeg*) fps=30 ;; *) fps=$(( ${fps%/*} / ${fps#*/} )) ;; esac
  dur=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  cpu=$(awk -F": " '/User time/{u=$2} /System time/{s=$2} END{printf "%.1f", u+s}' "$timefile")
  rss=$(awk -F": " '/Maximum resident/{printf "%.0f", $2/1024}' "$timefile")
  size=$(stat -c %s "$file")
  awk -v n="$name" -v f="$frames" -v d="$dur" -v c="$cpu" -v r="$rss" -v s="$size" -v secs="$secs" -v fps="$fps" 'BEGIN{
    printf "%-14s cpu %6.1f s (%4.1f%% of a core)  rss %4d MiB  frames %5d / %5d expected at %d fps (%d missing)  %.1f MiB per minute\n",
      n, c, 100*c/secs, r, f, int(d*fps+0.5), fps, int(d*fps+0.5)-f, s/1048576*60/d }'
}
