#!/usr/bin/env bash
# Installs what is missing (Debian; as root), builds the native tool and runs `pelmora demo`.
#
#   bash scripts/demo.sh          # as root (or: sudo bash scripts/demo.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
need=()
for p in g++ cmake ninja-build googletest libgtest-dev libgmock-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
cmake --preset debug >/dev/null
cmake --build --preset debug --target pelmora
exec build/debug/cli/pelmora demo
