#!/usr/bin/env bash
# Builds the Windows program and its release zip on Debian 12:
#   1. installs the cross toolchain, wine and build tools (apt);
#   2. builds a static dependency prefix and a Windows ffmpeg.exe from
#      Debian 12's own source packages, into a cache folder outside the
#      repository (reused by later runs while the recipe stays the same);
#   3. builds the program and its test executables into build-windows/;
#   4. writes build-windows/Glimmerband-<version>-windows-amd64.zip.
#
# Environment:
#   GB_WIN_CACHE   cache root (default /var/cache/glimmerband-windows)
#   GB_WIN_JOBS    parallel jobs (default 2)
# Options:
#   --deps-only    stop after the dependency prefix and ffmpeg.exe
#   --ffmpeg-only  build ffmpeg.exe alone (FreeType must be in the prefix)
#   --relock       write scripts/windows-sources.lock anew from the newest
#                  published versions, and stop
#
# The source packages are the exact versions and files that
# scripts/windows-sources.lock names; the machine's own APT sources are left
# as they are.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCRIPT="$ROOT/scripts/build-windows.sh"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
CACHE_ROOT=${GB_WIN_CACHE:-/var/cache/glimmerband-windows}
JOBS=${GB_WIN_JOBS:-2}
TRIPLE=x86_64-w64-mingw32
DEPS_ONLY=0 FFMPEG_ONLY=0 RELOCK=0
[[ ${1:-} == --relock ]] && RELOCK=1
[[ ${1:-} == --deps-only ]] && DEPS_ONLY=1
[[ ${1:-} == --ffmpeg-only ]] && FFMPEG_ONLY=1

log() { printf '[build-windows %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }
CURRENT_STEP=
trap 'rc=$?; ((rc)) && [[ -n $CURRENT_STEP ]] && log "error: $CURRENT_STEP failed (logs under $BUILD)"' EXIT
# Builds run at low priority: the machine is shared.
run() { nice -n 5 "$@"; }
apt_locked() { flock /tmp/gb-apt.lock "$@"; }

# ---------------------------------------------------------------------------
# 1. Tools
TOOLS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       libz-mingw-w64-dev wine wine64 nasm zip unzip dpkg-dev cmake ninja-build make perl
       pkg-config python3 python3-six unicode-data ffmpeg)
install_tools() {
  local missing=()
  for p in "${TOOLS[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    apt_locked "${sudo[@]}" apt-get update -qq
    apt_locked "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# ---------------------------------------------------------------------------
# 2. Source packages, pinned
# scripts/windows-sources.lock names every source package of the recipe with
# its exact version, and each file fetched for it with its SHA-256 and its
# path in the Debian archive. Those files, and no others, are fetched (only
# when the cache does not already hold them with the right digest), so a
# warm cache builds with no network at all and a Debian point release
# changes nothing until the lock file is edited. `--relock` writes the lock
# anew from the newest versions whose files are published.
LOCK="$ROOT/scripts/windows-sources.lock"
ARCHIVE=http://deb.debian.org
APT_DIR="$CACHE_ROOT/apt"
SRC_DIR="$CACHE_ROOT/sources"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o "Dir::Etc::SourceParts=$APT_DIR/sources.d"
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
          -o "APT::Sandbox::User=root")
# Source package names; zlib comes from Debian's mingw-w64 build of it.
PACKAGES=(fmtlib nlohmann-json3 cpp-httplib libspng freetype re2 curl openssl libltc googletest
          x264 snappy ffmpeg)
declare -A VERSION LOCKED

# Reads the lock: VERSION[package], and LOCKED[package] = "sha256 path" lines.
read_lock() {
  [[ -f $LOCK ]] || die "no $LOCK (write one with --relock)"
  local p v sum path
  while read -r p v sum path; do
    [[ -z $p || $p == \#* ]] && continue
    [[ -n ${VERSION[$p]:-} && ${VERSION[$p]} != "$v" ]] && die "$LOCK names two versions of $p"
    VERSION[$p]=$v
    LOCKED[$p]+="$sum $path"$'\n'
  done <"$LOCK"
  for p in "${PACKAGES[@]}"; do
    [[ -n ${VERSION[$p]:-} ]] || die "$LOCK names no version of $p"
  done
}

# The name a locked file is kept under in the cache.
locked_name() { local n; n=$(basename "$1"); printf '%b' "${n//%/\\x}"; }

# Fetches the locked files the cache lacks, and checks every digest.
fetch_sources() {
  mkdir -p "$SRC_DIR"
  local p sum path name
  for p in "${PACKAGES[@]}"; do
    while read -r sum path; do
      [[ -z $sum ]] && continue
      name=$(locked_name "$path")
      [[ -f $SRC_DIR/$name && $(sha256sum "$SRC_DIR/$name" | cut -d' ' -f1) == "$sum" ]] && continue
      log "fetching $name"
      curl -fsS --retry 3 -o "$SRC_DIR/$name.part" "$ARCHIVE/$path" ||
        die "$p ${VERSION[$p]}: $name can't be fetched from $ARCHIVE/$path (no longer published?); write a published version into $LOCK (--relock writes the newest)"
      [[ $(sha256sum "$SRC_DIR/$name.part" | cut -d' ' -f1) == "$sum" ]] ||
        die "$p ${VERSION[$p]}: the fetched $name does not have the SHA-256 that $LOCK names"
      mv "$SRC_DIR/$name.part" "$SRC_DIR/$name"
    done <<<"${LOCKED[$p]}"
  done
}

# Versions of a source package, newest first (for --relock).
versions_of() {
  apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u | sort -r -V
}

# Writes the lock anew: for each package, the newest version whose .dsc and
# upstream tarballs are published (the archive sometimes lists a version
# whose files are gone; a missing Debian part is left out, see unpack).
relock() {
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/sources.d"
  printf 'deb-src %s/debian bookworm main\ndeb-src %s/debian bookworm-updates main\ndeb-src %s/debian-security bookworm-security main\n' \
    "$ARCHIVE" "$ARCHIVE" "$ARCHIVE" >"$APT_DIR/sources.list"
  log "updating the private source package lists"
  apt_locked apt-get "${APT_OPTS[@]}" -qq update
  local out p v uri name size sum lines ok
  out=$(mktemp)
  echo "# package version sha256 path-in-archive (--relock writes it; edit a package's lines to bump it)" >"$out"
  for p in "${PACKAGES[@]}"; do
    ok=0
    for v in $(versions_of "$p"); do
      lines= ok=1
      while read -r uri name size sum; do
        uri=${uri//\'/} sum=${sum#SHA256:}
        [[ $name == *.asc ]] && continue
        if curl -fsI -o /dev/null "$uri"; then
          lines+="$p $v $sum ${uri#"$ARCHIVE/"}"$'\n'
        elif [[ $name != *.debian.tar.* && $name != *.diff.gz ]]; then
          ok=0
          break
        fi
      done < <(apt-get "${APT_OPTS[@]}" -qq source --print-uris --only-source "$p=$v" 2>/dev/null | grep "^'")
      if ((ok)); then
        printf '%s' "$lines" >>"$out"
        log "$p $v"
        break
      fi
    done
    ((ok)) || die "no published source for $p"
  done
  mv "$out" "$LOCK"
  log "wrote $LOCK"
}

# True when the files a .dsc lists are present with the right SHA-256
# (with "orig": its upstream tarballs only).
dsc_complete() {
  local dsc=$1 only=${2:-} sum size name ok=0
  while read -r sum size name; do
    [[ $only == orig && $name != *.orig* ]] && continue
    [[ -f $name ]] && [[ $(sha256sum "$name" | cut -d' ' -f1) == "$sum" ]] || return 1
    ok=1
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  ((ok))
}

# Unpacks a source package (Debian patches applied) into $BUILD/<name>.
unpack() {
  local p=$1 v=${VERSION[$1]} dir="$BUILD/$1"
  rm -rf "$dir"
  local dsc="$SRC_DIR/${p}_${v#*:}.dsc"
  if (cd "$SRC_DIR" && dsc_complete "$dsc"); then
    dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
  else
    mkdir -p "$dir"
    local orig
    orig=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc" | awk '$3 ~ /\.orig\.tar/ {print $3}' | head -1)
    tar xf "$SRC_DIR/$orig" -C "$dir" --strip-components=1
  fi
  # Its licence text goes into the release, named with the exact version
  # (and only that version's).
  mkdir -p "$LICENCES"
  rm -f "$LICENCES/${p}"_*.txt
  local f
  for f in debian/copyright COPYING LICENSE LICENSE.txt; do
    if [[ -f $dir/$f ]]; then
      cp "$dir/$f" "$LICENCES/${p}_${v#*:}.txt"
      break
    fi
  done
}

# ---------------------------------------------------------------------------
# Library recipes. Each installs into $PREFIX; its cache key covers its
# text and what it is built from, so changing one rebuilds that library.
cmake_lib() { # <source dir> <cmake options...>
  local src=$1; shift
  run cmake -S "$src" -B "$src/_build" -G "${GEN:-Ninja}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DGB_WIN_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >"$src/_configure.log"
  run cmake --build "$src/_build" -j "$JOBS" >"$src/_build.log"
  cmake --install "$src/_build" >/dev/null
}

lib_zlib() {
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"
  cp /usr/$TRIPLE/lib/libz.a "$PREFIX/lib/"
  cp /usr/$TRIPLE/include/zlib.h /usr/$TRIPLE/include/zconf.h "$PREFIX/include/"
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

lib_fmtlib() {
  unpack fmtlib
  cmake_lib "$BUILD/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF
}

lib_nlohmann_json3() {
  unpack nlohmann-json3
  cmake_lib "$BUILD/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

lib_cpp_httplib() {
  unpack cpp-httplib
  # The whole library in its one upstream header (header-only use).
  install -D -m644 "$BUILD/cpp-httplib/httplib.h" "$PREFIX/include/httplib.h"
  cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$PREFIX
includedir=\${prefix}/include
Name: cpp-httplib
Description: HTTP library in one header
Version: ${VERSION[cpp-httplib]}
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir}
EOF
}

lib_libspng() {
  unpack libspng
  # Its static-only build names the shared target by mistake.
  sed -i '/add_library(spng_static/{n;s/target_include_directories(spng /target_include_directories(spng_static /}' \
    "$BUILD/libspng/CMakeLists.txt"
  cmake_lib "$BUILD/libspng" -DSPNG_SHARED=OFF -DSPNG_STATIC=ON -DBUILD_EXAMPLES=OFF -DENABLE_OPT=ON
  cat >"$PREFIX/lib/pkgconfig/spng.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: spng
Description: PNG decoding and encoding library
Version: ${VERSION[libspng]}
Libs: -L\${libdir} -lspng_static -lz
Cflags: -I\${includedir} -DSPNG_STATIC
EOF
}

lib_freetype() {
  unpack freetype
  # No gzip-compressed fonts: left on, FreeType brings its own copy of zlib,
  # whose symbols clash with zlib's in a static link.
  sed -i 's|^#define FT_CONFIG_OPTION_USE_ZLIB|/* #undef FT_CONFIG_OPTION_USE_ZLIB */|' \
    "$BUILD/freetype/include/freetype/config/ftoption.h"
  cmake_lib "$BUILD/freetype" -DFT_DISABLE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

lib_re2() {
  unpack re2
  # The generated tables are not in the source package: made here, the
  # Unicode ones from Debian's Unicode data.
  (cd "$BUILD/re2" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib "$BUILD/re2" -DRE2_BUILD_TESTING=OFF
  cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${VERSION[re2]}
Libs: -L\${libdir} -lre2 -pthread
Cflags: -I\${includedir} -pthread
EOF
}

lib_openssl() {
  unpack openssl
  # libcrypto only (hashes, Ed25519, random): TLS goes through Windows' own
  # Schannel in libcurl, so libssl and protocol extras are not built.
  local d="$BUILD/openssl"
  (cd "$d" &&
    run ./Configure mingw64 --cross-compile-prefix=$TRIPLE- --prefix="$PREFIX" --libdir=lib \
      no-shared no-tests no-dso no-engine no-module no-legacy no-comp no-ocsp no-cms no-ts no-srp no-ct \
      >_configure.log &&
    run make -j "$JOBS" build_generated >_build.log && run make -j "$JOBS" libcrypto.a >>_build.log)
  mkdir -p "$PREFIX/include/openssl"
  cp "$d"/include/openssl/*.h "$PREFIX/include/openssl/"
  cp "$d/libcrypto.a" "$PREFIX/lib/"
  local version
  version=$(sed -n 's/^MAJOR=//p;s/^MINOR=//p;s/^PATCH=//p' "$d/VERSION.dat" | paste -sd.)
  cat >"$PREFIX/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library
Version: $version
Libs: -L\${libdir} -lcrypto -lws2_32 -lgdi32 -lcrypt32
Cflags: -I\${includedir}
EOF
}

lib_curl() {
  unpack curl
  cmake_lib "$BUILD/curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DENABLE_UNICODE=ON
}

lib_libltc() {
  unpack libltc
  # Four C files; built directly (the upstream tarball carries no configure).
  local d="$BUILD/libltc" f
  mkdir -p "$d/_build"
  for f in ltc decoder encoder timecode; do
    run $TRIPLE-gcc-posix -O2 -I"$d/src" -c "$d/src/$f.c" -o "$d/_build/$f.o"
  done
  rm -f "$PREFIX/lib/libltc.a"
  $TRIPLE-ar rcs "$PREFIX/lib/libltc.a" "$d"/_build/*.o
  install -m644 "$d/src/ltc.h" "$PREFIX/include/ltc.h"
  cat >"$PREFIX/lib/pkgconfig/ltc.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: ltc
Description: linear timecode library
Version: ${VERSION[libltc]}
Libs: -L\${libdir} -lltc -lm
Cflags: -I\${includedir}
EOF
}

lib_googletest() {
  unpack googletest
  cmake_lib "$BUILD/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

LIBS=(zlib fmtlib nlohmann_json3 cpp_httplib libspng freetype re2 openssl curl libltc googletest)

# ---------------------------------------------------------------------------
# ffmpeg.exe: x264, snappy (C++, for HAP) and FreeType (drawtext), static.
ff_x264() {
  unpack x264
  (cd "$BUILD/x264" &&
    run ./configure --host=$TRIPLE --cross-prefix=$TRIPLE- --prefix="$FFPREFIX" \
      --enable-static --disable-cli --bit-depth=8 --disable-opencl >_configure.log &&
    run make -j "$JOBS" >_build.log && make install >/dev/null)
}

ff_snappy() {
  unpack snappy
  # CMake's Makefile generator: Debian's patch gives Ninja two rules for the
  # one library.
  local PREFIX=$FFPREFIX
  GEN="Unix Makefiles" cmake_lib "$BUILD/snappy" -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF \
    -DSNAPPY_INSTALL=ON
}

# zlib is named too: without it (--disable-autodetect) the PNG encoder and
# decoder would silently be left out.
# What the program asks of ffmpeg (encoders, muxers, filters), plus every
# decoder, demuxer and parser of ffmpeg's own, so files users bring open as
# they do with the Linux build. The check decodes into "-f null", whose
# pictures go through the wrapped_avframe encoder.
FF_COMPONENTS=(
  --enable-decoders --enable-demuxers --enable-parsers --enable-bsfs
  --enable-encoder=libx264,aac,pcm_s16le,pcm_s24le,pcm_f32le,hap,png,rawvideo,mjpeg,wrapped_avframe
  --enable-muxer=mp4,mov,ipod,null,rawvideo,image2,image2pipe,wav,pcm_f32le,pcm_s16le,matroska,nut
  --enable-protocol=file,pipe
  --enable-indev=lavfi
  --enable-filter=scale,crop,pad,fps,format,setsar,setdar,setpts,asetpts,trim,atrim,loop,aloop
  --enable-filter=split,asplit,overlay,hstack,vstack,tile,drawtext,null,anull,copy
  --enable-filter=aformat,apad,aresample,pan,amerge,amix,volume,anullsrc,nullsrc,color,testsrc,testsrc2,sine
  --enable-filter=concat,tpad,fade,afade,select,aselect,settb,asettb,fifo,afifo,transpose,hflip,vflip
  --enable-filter=showinfo,ashowinfo,cropdetect,blackdetect,silencedetect
)

ff_ffmpeg() {
  unpack ffmpeg
  (cd "$BUILD/ffmpeg" &&
    PKG_CONFIG_LIBDIR="$FFPREFIX/lib/pkgconfig:$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH= \
    run ./configure --target-os=mingw32 --arch=x86_64 --cross-prefix=$TRIPLE- --enable-cross-compile \
      --cc=$TRIPLE-gcc-posix --cxx=$TRIPLE-g++-posix --pkg-config=pkg-config --pkg-config-flags=--static \
      --prefix="$FFPREFIX" --disable-autodetect --enable-w32threads --enable-gpl \
      --enable-libx264 --enable-libsnappy --enable-libfreetype --enable-zlib \
      --disable-debug --disable-doc --disable-ffplay --disable-ffprobe --disable-network \
      --disable-everything --enable-ffmpeg "${FF_COMPONENTS[@]}" \
      --extra-cflags="-I$FFPREFIX/include -I$PREFIX/include" \
      --extra-ldflags="-L$FFPREFIX/lib -L$PREFIX/lib -static -static-libgcc -static-libstdc++" \
      --extra-libs="-lstdc++ -lz" >_configure.log)
  # configure drops a component whose library is missing without a word.
  local c
  for c in LIBX264_ENCODER AAC_ENCODER PCM_S16LE_ENCODER PCM_S24LE_ENCODER PCM_F32LE_ENCODER HAP_ENCODER \
    PNG_ENCODER RAWVIDEO_ENCODER WRAPPED_AVFRAME_ENCODER MP4_MUXER MOV_MUXER NULL_MUXER RAWVIDEO_MUXER IMAGE2PIPE_MUXER PCM_F32LE_MUXER \
    PCM_S16LE_MUXER H264_DECODER HAP_DECODER PNG_DECODER AAC_DECODER MOV_DEMUXER LAVFI_INDEV FILE_PROTOCOL \
    PIPE_PROTOCOL DRAWTEXT_FILTER SCALE_FILTER OVERLAY_FILTER TILE_FILTER AMERGE_FILTER ANULLSRC_FILTER; do
    grep -q "#define CONFIG_$c 1" "$BUILD/ffmpeg/config_components.h" || die "ffmpeg configured without $c"
  done
  (cd "$BUILD/ffmpeg" && run make -j "$JOBS" >_build.log)
  install -D -m755 "$BUILD/ffmpeg/ffmpeg.exe" "$FFOUT/ffmpeg.exe"
  $TRIPLE-strip "$FFOUT/ffmpeg.exe"
}

# ffprobe.exe, for the tests only (they read the made files with it): built
# from ffmpeg's finished tree, so it links the very same libraries.
ff_ffprobe() {
  [[ -f $BUILD/ffmpeg/ffmpeg_g.exe ]] || ff_ffmpeg
  (cd "$BUILD/ffmpeg" && run make -j "$JOBS" CONFIG_FFPROBE=yes ffprobe.exe >_build_ffprobe.log)
  install -D -m755 "$BUILD/ffmpeg/ffprobe.exe" "$FFOUT/ffprobe.exe"
}

FF_STEPS=(x264 snappy ffmpeg ffprobe)

# ---------------------------------------------------------------------------
# Cache keys. Each library of the prefix and each ffmpeg step carries a stamp
# keyed by what builds it: its recipe, the locked files of its own source
# package, the toolchain file, the compiler and the shared helpers. So a
# new GoogleTest rebuilds GoogleTest alone, and ffmpeg.exe is rebuilt only
# for its own sources, x264, snappy, the FreeType and zlib it links, or its
# component list.
common_recipe() {
  declare -f cmake_lib unpack
  cat "$TOOLCHAIN"
  $TRIPLE-g++-posix --version | head -1
}

# Runs the steps named <function prefix><step> whose stamp in <stamp folder>
# is missing or stale. With "cascade", every step after a rebuilt one is
# rebuilt as well (ffmpeg links x264 and snappy); the libraries of the prefix
# do not build on one another (zlib is a copy), so they are rebuilt alone.
run_steps() {
  local fn_prefix=$1 stamps=$2 cascade=$3 s h rebuilt=0
  shift 3
  mkdir -p "$stamps"
  for s in "$@"; do
    h=$(step_recipe "$fn_prefix$s" | sha256sum | cut -c1-16)
    if { [[ $cascade != cascade ]] || ((!rebuilt)); } && [[ -f $stamps/$s.$h ]]; then
      continue
    fi
    log "  $s"
    rm -f "$stamps/$s".*
    local t0=$SECONDS
    CURRENT_STEP=$s
    "$fn_prefix$s"
    CURRENT_STEP=
    touch "$stamps/$s.$h"
    log "  $s done in $((SECONDS - t0)) s"
    rebuilt=1
  done
}

# The text a step's stamp is keyed by.
step_recipe() {
  declare -f "$1"
  common_recipe
  local step=${1#lib_}
  step=${step#ff_}
  case $step in
    zlib) dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev ;;
    ffmpeg | ffprobe)
      printf '%s' "${LOCKED[ffmpeg]}"
      declare -p FF_COMPONENTS
      declare -f ff_ffmpeg
      ls "$PREFIX/.stamps" | grep -E '^(freetype|zlib)\.'
      ;;
    *) printf '%s' "${LOCKED[${step//_/-}]}" ;;
  esac
}

build_prefix() {
  PREFIX="$CACHE_ROOT/deps"
  BUILD="$CACHE_ROOT/build"
  LICENCES="$PREFIX/licences"
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$BUILD"
  local t0=$SECONDS
  log "dependency prefix: $PREFIX"
  run_steps lib_ "$PREFIX/.stamps" independent "${LIBS[@]}"
  write_versions "$PREFIX/versions.txt"
  log "dependency prefix ready after $((SECONDS - t0)) s"
}

build_ffmpeg() {
  FFOUT="$CACHE_ROOT/ffmpeg"
  FFPREFIX="$FFOUT/prefix"
  BUILD="$CACHE_ROOT/build-ffmpeg"
  LICENCES="$FFOUT/licences"
  mkdir -p "$FFPREFIX/lib/pkgconfig" "$BUILD"
  local t0=$SECONDS
  log "ffmpeg.exe: $FFOUT"
  run_steps ff_ "$FFOUT/.stamps" cascade "${FF_STEPS[@]}"
  write_versions "$FFOUT/versions.txt"
  log "ffmpeg.exe ready after $((SECONDS - t0)) s"
}

write_versions() {
  local p
  for p in "${PACKAGES[@]}"; do echo "$p ${VERSION[$p]}"; done >"$1"
  echo "zlib (libz-mingw-w64-dev) $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" >>"$1"
}

# ---------------------------------------------------------------------------
# 3. The program and its test executables
OUT="$ROOT/build-windows"

build_program() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  # The compiler cache lives beside the dependency cache and ignores where
  # the tree was cloned, so a fresh clone on this machine compiles little.
  export CCACHE_DIR=${CCACHE_DIR:-$CACHE_ROOT/ccache} CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  log "building the program into $OUT"
  run cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DGB_WIN_PREFIX="$PREFIX" "${launcher[@]}" >/dev/null
  run cmake --build "$OUT" -j "$JOBS"
}

# ---------------------------------------------------------------------------
# 4. The release zip
program_version() {
  sed -n 's/^project(glimmerband VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

deb_version() { dpkg-query -W -f='${Version}' "$1"; }

make_zip() {
  local version name stage zipfile
  version=$(program_version)
  name="Glimmerband-$version-windows-amd64"
  stage="$OUT/zip"
  zipfile="$OUT/$name.zip"
  rm -rf "$stage" "$zipfile"
  mkdir -p "$stage/ffmpeg" "$stage/licences"
  cp "$OUT/glimmerband.exe" "$stage/Glimmerband.exe"
  $TRIPLE-strip "$stage/Glimmerband.exe"
  cp "$FFOUT/ffmpeg.exe" "$stage/ffmpeg/ffmpeg.exe"

  # Licence texts of everything inside, named with the Debian source package
  # versions they were built from.
  cp "$PREFIX"/licences/*.txt "$FFOUT"/licences/*.txt "$stage/licences/"
  rm -f "$stage"/licences/googletest_*.txt # linked into the tests only
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licences/zlib_$(deb_version libz-mingw-w64-dev).txt"
  cp /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64_$(deb_version mingw-w64-common).txt"
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-mingw-w64_$(deb_version gcc-mingw-w64-base).txt"
  cp /usr/share/doc/fonts-open-sans/copyright "$stage/licences/fonts-open-sans_$(deb_version fonts-open-sans).txt"
  write_bundle_readme "$version" >"$stage/README.txt"
  # Text files for Windows: CR LF line ends.
  sed -i 's/$/\r/' "$stage/README.txt" "$stage"/licences/*.txt

  (cd "$stage" && zip -q -r -X "$zipfile" Glimmerband.exe ffmpeg README.txt licences)
  log "wrote $zipfile ($(du -h "$zipfile" | cut -f1))"
}

write_bundle_readme() {
  local p
  cat <<EOF
Glimmerband $1 for Windows (64-bit)
===================================

Glimmerband turns one source video into ready-to-play files for the long,
thin LED ribbon screens of sports venues.

Start
-----
Unzip this folder anywhere you can write to (for example your Documents),
keep the "ffmpeg" folder beside Glimmerband.exe, and double-click
Glimmerband.exe. Its page opens in your web browser; pick a video there,
tick the screens that will show it and render. The files are written next
to the source video. Your screen list is kept in %AppData%\\Glimmerband.

Nothing is installed and no administrator rights are needed; to remove the
program, delete this folder (and %AppData%\\Glimmerband if you wish).

Contents
--------
Glimmerband.exe      the program
ffmpeg\\ffmpeg.exe    the ffmpeg program Glimmerband runs for all decoding
                     and encoding
licences\\            the licence texts of everything inside
README.txt           this file

Licences
--------
ffmpeg\\ffmpeg.exe is built with the x264 encoder, which is licensed under
the GNU General Public License, version 2 or later; this makes that
ffmpeg.exe as a whole licensed under the GNU GPL, version 2 or later. It
also contains snappy (for HAP) and FreeType (for text drawing).

Glimmerband.exe contains fmt, JSON for Modern C++ (nlohmann-json),
cpp-httplib, zlib, libspng, FreeType, RE2, libcurl, OpenSSL's libcrypto,
libltc (GNU LGPL, version 3 or later), the MinGW-w64 runtime, the GCC
runtime libraries and the Open Sans typeface.

Everything was built from Debian 12's source packages, in these exact
versions (their complete source code is available from the Debian archive
and its snapshot service under these names and versions):

EOF
  for p in "${PACKAGES[@]}"; do
    [[ $p == googletest ]] && continue
    printf '  %-16s %s\n' "$p" "${VERSION[$p]}"
  done
  printf '  %-16s %s\n' zlib "$(deb_version libz-mingw-w64-dev) (libz-mingw-w64-dev)" \
    mingw-w64 "$(deb_version mingw-w64-common)" gcc-mingw-w64 "$(deb_version gcc-mingw-w64-base)" \
    fonts-open-sans "$(deb_version fonts-open-sans)"
  cat <<EOF

The licence text of each is in the "licences" folder, in a file named after
the package and its version.
EOF
}

# ---------------------------------------------------------------------------
main() {
  install_tools
  # One build of the cache at a time on a machine (a second run waits, then
  # finds the pieces already made).
  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE_ROOT/.lock"
  if ! flock -n 9; then
    log "waiting for another build of $CACHE_ROOT"
    flock 9
  fi
  if ((RELOCK)); then
    relock
    exit 0
  fi
  read_lock
  fetch_sources
  if ((FFMPEG_ONLY)); then
    PREFIX="$CACHE_ROOT/deps"
    ls "$PREFIX/.stamps" | grep -q '^freetype\.' || die "no FreeType in $PREFIX yet"
  else
    build_prefix
  fi
  build_ffmpeg
  ((FFMPEG_ONLY)) && exit 0
  echo "$PREFIX" >"$CACHE_ROOT/last-prefix"
  ((DEPS_ONLY)) && { log "prefix: $PREFIX; ffmpeg.exe: $FFOUT/ffmpeg.exe"; exit 0; }
  build_program
  make_zip
  install -D -m755 "$FFOUT/ffprobe.exe" "$OUT/tools/ffprobe.exe"
}

main "$@"
