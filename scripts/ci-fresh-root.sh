#!/usr/bin/env bash
# Runs the test command (scripts/test-all.sh) the way a brand-new Debian machine would: inside a
# minimal Debian root (debootstrap --variant=minbase) holding nothing but the base system, on a
# clean clone of the commit under test. A test command that passes here installs everything it
# needs; one that passes only on a used machine does not.
#
#   bash scripts/ci-fresh-root.sh          (as root; .ci/run calls it)
#
# The pristine root is made once and kept in $PELMORA_CI_CACHE/root (default
# /var/tmp/pelmora-ci); every run works on a throwaway copy, removed afterwards. Downloaded
# packages are kept beside it (apt-archives/) so later runs install from disk, but every run
# still installs them into its fresh copy. The archive is the one this machine's apt sources name.
# Where this machine cannot do it (not root, no mount, no debootstrap obtainable), the script
# says so in one loud line and runs the test command directly.
#
# Environment: STAGES, JOBS and TEST_JOBS are passed on to the test command.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${PELMORA_CI_CACHE:-/var/tmp/pelmora-ci}

log() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

run_directly() {  # reason
  printf '\n!!! ci-fresh-root: %s; running the test command on this machine as it is !!!\n\n' "$1" >&2
  exec bash "$here/scripts/test-all.sh"
}

# The Debian archive and suite this machine's apt already uses (deb822 sources first).
debian_archive() {
  local uri
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  echo "$uri"
}

[ "$(id -u)" -eq 0 ] || run_directly "not root"
command -v git >/dev/null || run_directly "git is missing"
archive=$(debian_archive)
[ -n "$archive" ] || run_directly "no Debian archive in this machine's apt sources"
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || run_directly "no Debian suite in /etc/os-release"
if ! command -v debootstrap >/dev/null; then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } \
    >/dev/null 2>&1 || run_directly "debootstrap cannot be installed"
fi

# --- the pristine root, made once --------------------------------------------------------------
pristine=$cache/root
if [ ! -f "$pristine/.complete" ]; then
  log "making a minimal $suite root in $pristine (once)"
  rm -rf --one-file-system "$pristine"
  mkdir -p "$pristine"
  if ! debootstrap --variant=minbase "$suite" "$pristine" "$archive" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    rm -rf --one-file-system "$pristine"
    run_directly "debootstrap failed (log: $cache/debootstrap.log)"
  fi
  touch "$pristine/.complete"
fi
mkdir -p "$cache/apt-archives/partial"

# --- a throwaway copy with the machine's devices bound in -----------------------------------------
root=$(mktemp -d /var/tmp/pelmora-ci-run.XXXXXX)
mounted=()
cleanup() {
  # Whatever still runs inside the copy (a Wine server, a stray peer) goes before its mounts.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "copying the pristine root"
cp -a "$pristine/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
bind() {  # source target
  mkdir -p "$2"
  mount --bind "$1" "$2" || run_directly "cannot bind $1 into the fresh root"
  mounted+=("$2")
}
for d in proc sys dev dev/pts; do bind "/$d" "$root/$d"; done
mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
mount -t tmpfs tmpfs "$root/tmp" && mounted+=("$root/tmp")
bind "$cache/apt-archives" "$root/var/cache/apt/archives"

# A clean clone of the committed state under test, as CI takes it.
mkdir -p "$root/src"
git clone -q "$here" "$root/src/pelmora"
git -C "$root/src/pelmora" checkout -q "$(git -C "$here" rev-parse HEAD)"

log "running the test command of $(git -C "$here" rev-parse --short HEAD) in a fresh $suite root"
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI=true \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${STAGES:+STAGES="$STAGES"} ${JOBS:+JOBS="$JOBS"} ${TEST_JOBS:+TEST_JOBS="$TEST_JOBS"} \
  bash -c 'cd /src/pelmora && exec bash scripts/test-all.sh'
