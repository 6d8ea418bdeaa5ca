#!/usr/bin/env bash
# Smart extend against plain ffmpeg work on the same 1920 x 80 source of
# repeating artwork, for the widest catalogue ribbon (13408 x 80):
#   - a smart extend encode (EncodeSmart, planned beforehand and not timed)
#     against a whole-tiles encode (Encode) of the same source, size and length;
#   - the smart encoder's own command fed frames rebuilt beforehand, against
#     the same whole-tiles encode (the least a smart encode can take with that
#     command) and against the smart encode (what decoding and rebuilding the
#     frames beside the encoder add);
#   - planning (PlanSmart) against ffmpeg's own decode of the same seconds at
#     tile size, with the planner's own argument list, run directly;
#   - the program's own peak resident memory while planning and encoding.
# The two sides of each ratio run in turn, A B A B, and the ratio is taken
# pair by pair; the median is printed.
#
#   bench/smart_overhead.sh [PAIRS]      (default 3; GB_BENCH_SECONDS sets the encode length, default 3)
#
# Needs ffmpeg on PATH; builds bench_smart_encode_bench in build-bench (Release)
# unless GB_BENCH_BIN is given.
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${1:-3}
build=${GB_BENCH_BUILD:-build-bench}
work=${GB_BENCH_WORK:-$build/smart-overhead}

# GB_BENCH_BIN names an already built bench_smart_encode_bench instead.
bench=${GB_BENCH_BIN:-}
if [ -z "$bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGB_BENCH=ON -DGB_TESTS=OFF >/dev/null
  ninja -C "$build" bench_smart_encode_bench >/dev/null
  bench=$build/bench/bench_smart_encode_bench
fi
mkdir -p "$work"

# Logos every 400 px on a plain band with a bar moving through, 30 s with
# stereo sound, made once.
src=$work/logos_1920x80.mp4
if [ ! -f "$src" ]; then
  vf="format=yuv420p"
  for x in 100 500 900 1300 1700; do
    vf+=",drawbox=x=$x:y=16:w=120:h=48:color=0xF0C020:t=fill,drawbox=x=$((x + 20)):y=28:w=40:h=24:color=0x202080:t=fill"
  done
  vf+=",drawbox=x='mod(t*200\\,1920)':y=4:w=40:h=6:color=white:t=fill"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x204060:s=1920x80:r=25:d=30 \
    -f lavfi -i sine=f=440:d=30 -vf "$vf" -ac 2 -c:v libx264 -preset veryfast -crf 12 \
    -c:a aac -shortest "$work/.source.tmp.mp4"
  mv "$work/.source.tmp.mp4" "$src"
fi

read -r -a info <<<"$("$bench" info "$src")"
mapfile -t planArgs < <("$bench" planargs "$src" "${info[0]}" "${info[1]}")
out=$work/out_13408x80.mp4
now() { echo "${EPOCHREALTIME/[.,]/}"; }  # microseconds
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One warm-up of each, not counted.
"$bench" smart "$src" "$out" "${info[@]}" >/dev/null
"$bench" tiles "$src" "$out" "${info[@]}" >/dev/null

encRatios=()
floorRatios=()
addedRatios=()
planRatios=()
rss=()
for ((i = 1; i <= pairs; i++)); do
  s=$("$bench" smart "$src" "$out" "${info[@]}")
  t=$("$bench" tiles "$src" "$out" "${info[@]}")
  f=$("$bench" feed "$src" "$out" "${info[@]}")
  p=$("$bench" plan "$src" "${info[0]}" "${info[1]}")
  t0=$(now)
  ffmpeg "${planArgs[@]}" >/dev/null 2>&1
  t1=$(now)
  d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
  ss=$(field seconds <<<"$s")
  ts=$(field seconds <<<"$t")
  fs=$(field seconds <<<"$f")
  ps=$(field seconds <<<"$p")
  er=$(awk -v a="$ss" -v b="$ts" 'BEGIN { printf "%.4f", a / b }')
  pr=$(awk -v a="$ps" -v b="$d" 'BEGIN { printf "%.4f", a / b }')
  encRatios+=("$er")
  floorRatios+=("$(awk -v a="$fs" -v b="$ts" 'BEGIN { printf "%.4f", a / b }')")
  addedRatios+=("$(awk -v a="$ss" -v b="$fs" 'BEGIN { printf "%.4f", a / b }')")
  planRatios+=("$pr")
  rss+=("$(field peak_rss_kib <<<"$s")")
  printf 'pair %d: smart encode %s s (program CPU %s s), tiles encode %s s, ratio %s; encoder fed rebuilt frames %s s; plan %s s, ffmpeg decode %s s, ratio %s; peak RSS %s KiB\n' \
    "$i" "$ss" "$(field self_cpu_s <<<"$s")" "$ts" "$er" "$fs" "$ps" "$d" "$pr" "${rss[-1]}"
done
echo "median smart/tiles encode: $(median "${encRatios[@]}")"
echo "median encoder fed rebuilt frames/tiles encode: $(median "${floorRatios[@]}")"
echo "median smart encode/encoder fed rebuilt frames: $(median "${addedRatios[@]}")"
echo "median plan/ffmpeg decode: $(median "${planRatios[@]}")"
echo "median program peak RSS while planning and encoding: $(median "${rss[@]}") KiB"
