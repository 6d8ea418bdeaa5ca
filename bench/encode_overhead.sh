#!/usr/bin/env bash
# The cost of running an encode through the program instead of running ffmpeg
# by hand: a job-like 13408 x 80 MP4 encode through Encode (A) against the
# identical ffmpeg argument list run directly (B). A and B run in turn, A B A B,
# and the ratio A/B is taken pair by pair so that a drift in the machine's
# speed touches both sides alike. Prints each pair, the median ratio, and the
# peak resident memory and CPU time of the program's own process (ffmpeg not
# counted).
#
#   bench/encode_overhead.sh [PAIRS]      (default 5; GB_BENCH_SECONDS sets the output length, default 3)
#
# Needs ffmpeg on PATH; builds bench_encode_bench in build-bench (Release).
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-5}
build=${GB_BENCH_BUILD:-build-bench}
work=${GB_BENCH_WORK:-$build/encode-overhead}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGB_BENCH=ON -DGB_TESTS=OFF >/dev/null
ninja -C "$build" bench_encode_bench >/dev/null
bench=$build/bench/bench_encode_bench
mkdir -p "$work"

# A 10 s full-HD source with stereo sound, made once.
src=$work/source_1920x1080.mp4
if [ ! -f "$src" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=10 \
    -f lavfi -i sine=f=440:d=10 -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -c:a aac -shortest "$work/.source.tmp.mp4"
  mv "$work/.source.tmp.mp4" "$src"
fi

read -r -a info <<<"$("$bench" info "$src")"
out=$work/out_13408x80.mp4
mapfile -t args < <("$bench" args "$src" "$out" "${info[@]}")
echo "ffmpeg ${args[*]}" >"$work/command.txt"

now() { echo "${EPOCHREALTIME/[.,]/}"; }  # microseconds

# One warm-up of each, not counted.
"$bench" encode "$src" "$out" "${info[@]}" >/dev/null
ffmpeg "${args[@]}" >/dev/null 2>&1

ratios=()
rss=()
cpu=()
for ((i = 1; i <= pairs; i++)); do
  t0=$(now)
  line=$("$bench" encode "$src" "$out" "${info[@]}")
  t1=$(now)
  ffmpeg "${args[@]}" >/dev/null 2>&1
  t2=$(now)
  a=$((t1 - t0))
  b=$((t2 - t1))
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')
  ratios+=("$r")
  read -r _ kib _ secs <<<"$line"
  rss+=("$kib")
  cpu+=("$secs")
  printf 'pair %d: program %.2f s, ffmpeg %.2f s, ratio %s, program peak RSS %s KiB, program CPU %s s\n' \
    "$i" "$(awk -v a="$a" 'BEGIN { print a / 1e6 }')" "$(awk -v b="$b" 'BEGIN { print b / 1e6 }')" \
    "$r" "$kib" "$secs"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "median ratio program/ffmpeg: $(median "${ratios[@]}")"
echo "median program peak RSS: $(median "${rss[@]}") KiB"
echo "median program CPU (ffmpeg not counted): $(median "${cpu[@]}") s"
