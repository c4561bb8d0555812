#!/usr/bin/env bash
# Installs what building and testing needs on Debian 12. Idempotent; silent when all is present.
set -euo pipefail

# LevelDB's CMake package links snappy by name without the package depending on its headers and
# link library, so libsnappy-dev is listed as well.
PACKAGES=(
  build-essential g++ clang libclang-rt-dev lld cmake ninja-build ccache pkgconf
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  libleveldb-dev libsnappy-dev libevent-dev libsqlite3-dev
  python3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# libsecp256k1 with the ElligatorSwift module is packaged from the next Debian release on. Its two
# packages need only libc, so they are fetched from that release on the mirror that the machine's own
# apt sources already name, and installed beside the system's packages.
install_secp256k1() {
  if [ -f /usr/include/secp256k1_ellswift.h ]; then return 0; fi
  local uri tmp opts
  uri=$(grep -rhoE '^(URIs:[[:space:]]*|deb[[:space:]]+)[a-z]+://[^[:space:]]+' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
        | grep -m1 -E '/debian/?$' | sed -E 's/^(URIs:[[:space:]]*|deb[[:space:]]+)//') || true
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian mirror found in the apt sources; cannot fetch libsecp256k1 0.5" >&2
    return 1
  fi
  tmp=$(mktemp -d)
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
  printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uri" > "$tmp/next.sources"
  opts=(-o "Dir::Etc::SourceList=$tmp/next.sources" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache" -o APT::Sandbox::User=root)
  echo "Installing libsecp256k1 0.5 (with ElligatorSwift)"
  $SUDO apt-get "${opts[@]}" update -qq
  (cd "$tmp" && $SUDO apt-get "${opts[@]}" download -qq libsecp256k1-2 libsecp256k1-dev)
  $SUDO dpkg -i "$tmp"/libsecp256k1-2_*.deb "$tmp"/libsecp256k1-dev_*.deb >/dev/null
  $SUDO rm -rf "$tmp"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
install_secp256k1
