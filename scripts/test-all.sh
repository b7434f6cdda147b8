#!/usr/bin/env bash
# Installs what is missing (as root, on Debian), builds every target and runs every test:
# native (all suites and a short soak through the noisy null-modem), the release tool (its
# build and its null-modem demo), a clang build with its
# thread-safety analysis (fast suites), ASan+UBSan and TSan (fast suites and a representative few line
# suites), the x64 and x86 Windows builds under Wine in a private prefix, and the Windows
# distribution archive made from them.
#
#   bash scripts/test-all.sh          # as root (or: sudo bash scripts/test-all.sh)
#
# Environment: JOBS (parallel build jobs, default: number of cores), TEST_JOBS (parallel
#              suites, default 8),
#              STAGES (default "native release clang asan tsan mingw64 mingw32 windist"),
#              PELMORA_LAYER_CHECK=0 (skips the layer check the native stage starts with).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${JOBS:-$(nproc)}
# The line suites mostly wait on paced lines and protocol pauses, so they run well side by
# side even on two cores.
test_jobs=${TEST_JOBS:-8}
stages=${STAGES:-native release clang asan tsan mingw64 mingw32 windist}

log() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

# --- packages ------------------------------------------------------------------------------
packages=(g++ clang cmake ninja-build googletest libgtest-dev libgmock-dev mingw-w64 mingw-w64-tools
          wine wine64 wine32 libwine-dev socat lrzsz xvfb xauth procps strace groff-base locales
          u-boot-qemu qemu-system-arm python3)
install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    local name=$p
    [ "$p" = wine32 ] && name=wine32:i386
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
install_missing

# --- builds and suites -----------------------------------------------------------------------
# Line suites run in full natively; under the sanitizers a representative few.
representative_line='^(cli_command_test|null_modem_pacing_test|bht_line_test|control_property_pump_test)$'

configure_and_build() {  # preset [cmake options]
  log "building $1"
  cmake --preset "$@" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

run_native() {
  # Includes and links keep to the layers (no build needed).
  if [ "${PELMORA_LAYER_CHECK:-1}" = 1 ]; then
    log "native: layer check"
    bash scripts/check-layers.sh
  fi
  configure_and_build debug
  log "native: every suite"
  ctest --test-dir build/debug -j "$test_jobs" --output-on-failure
  # Transfers through a noisy line in every protocol, ours and lrzsz: no false success, no hang.
  log "native: soak, short grid"
  bash bench/soak/soak.sh --short --pelmora build/debug/cli/pelmora
}

# The tool as installed: a release build that carries its C++ runtime, run once through its
# own null-modem demo (a YModem batch between two controls).
run_release() {
  configure_and_build release
  log "release: the tool alone"
  if ldd build/release/cli/pelmora | grep -q 'libstdc++'; then
    echo "the release tool still loads the shared C++ runtime" >&2
    exit 1
  fi
  build/release/cli/pelmora --version
  build/release/cli/pelmora demo  # fails unless every file arrives identical
}

# The same tree through clang, warnings as errors with its thread-safety analysis of the
# annotated locks; the fast suites show that what clang built also works.
run_clang() {
  configure_and_build clang
  log "clang: fast suites"
  ctest --test-dir build/clang -j "$test_jobs" --output-on-failure -L fast
}

run_sanitizer() {  # preset
  configure_and_build "$1"
  log "$1: fast suites and representative line suites"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  ctest --test-dir "build/$1" -j "$test_jobs" --output-on-failure -L fast
  ctest --test-dir "build/$1" -j "$test_jobs" --output-on-failure -R "$representative_line"
}

wine_prefix() {
  export WINEPREFIX="$here/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  # Start both halves of Wine once before the suites start side by side, and keep one server
  # running for all of them.
  wineserver -p 2>/dev/null
  wine cmd.exe /c exit >/dev/null 2>&1 || true
  /usr/lib/wine/wine64 cmd.exe /c exit >/dev/null 2>&1 || true
}

run_windows() {  # preset
  # The COM-port suites talk to native peers on pseudo-terminals mapped as COM1: an echo peer,
  # and the pelmora tool receiving what the module sends. Both come from the native stage.
  local echo_peer="$here/build/debug/tests/serial/serial_pty_echo"
  local native_cli="$here/build/debug/cli/pelmora"
  local extra=()
  [ -x "$echo_peer" ] && extra+=("-DPELMORA_PTY_ECHO=$echo_peer")
  [ -x "$native_cli" ] && extra+=("-DPELMORA_NATIVE_CLI=$native_cli")
  configure_and_build "$1" "${extra[@]}"
  wine_prefix
  log "$1 under Wine"
  # Wine's window and GDI parts want a display; one virtual X server serves the suites. Now
  # and then a Wine process hangs while it starts up, or finds Wine's desktop gone while a
  # COM-port suite restarts the server, before any of our code runs: a suite that fails is run
  # once more, and fails the stage only if it fails again.
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "build/$1" -j "$test_jobs" --output-on-failure --repeat until-pass:2 \
    -LE windowed
  wineserver -k || true
  wineserver -w || true
  # The suites that drive windows on Wine's desktop (container, property page, About box) run
  # one at a time in a session of their own, whose desktop starts inside the display: a desktop
  # started without one refuses every top-level window.
  log "$1 under Wine: windowed suites"
  xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
    /usr/lib/wine/wine64 cmd.exe /c exit >/dev/null 2>&1
    wine cmd.exe /c exit >/dev/null 2>&1
    exec ctest --test-dir "$0" --output-on-failure --repeat until-pass:2 -L windowed' \
    "build/$1"
  wineserver -k || true
  wineserver -w || true
}

# The Windows distribution from the two Windows builds: the archive, what it lists, and its
# registration scripts under Wine.
run_windist() {
  log "Windows distribution"
  local archive
  archive=$(bash scripts/make-windows-dist.sh)
  wine_prefix
  bash tests/dist/check_windows_dist.sh "$archive"
  wineserver -k || true
  wineserver -w || true
}

# Every suite removes the scratch folders it makes; a run must leave /tmp as it found it.
scratch_before=$(ls -d /tmp/pelmora-* 2>/dev/null || true)
check_scratch() {
  local left
  left=$(comm -13 <(echo "$scratch_before" | sort) <(ls -d /tmp/pelmora-* 2>/dev/null | sort) | grep . || true)
  if [ -n "$left" ]; then
    echo "scratch folders left behind in /tmp:" >&2
    echo "$left" >&2
    exit 1
  fi
}

for stage in $stages; do
  case $stage in
    native) run_native ;;
    release) run_release ;;
    clang) run_clang ;;
    asan|tsan) run_sanitizer "$stage" ;;
    mingw64|mingw32) run_windows "$stage" ;;
    windist) run_windist ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
check_scratch
log "every stage passed"
