#!/usr/bin/env bash
# Installs everything the build, the tests and the QEMU boots need on a Debian 12
# machine, and fetches the zstd decoder sources the boot image compiles.
# Safe to run again: it installs only what is missing and fetches only once.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev clang lld llvm binutils libclang-rt-14-dev
  libzstd-dev zstd libssl-dev openssl libzydis-dev
  qemu-system-x86 seabios ovmf ovmf-ia32
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common
  xorriso mtools dosfstools dpkg-dev
)

sudo_=""
[ "$(id -u)" -eq 0 ] || sudo_="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# deb-src for the suites the machine already uses, in a list of our own, so
# apt's source client can fetch Debian's libzstd.
src_list=/etc/apt/sources.list.d/tavik-boot-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  suites=$(grep -h '^Suites:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d: -f2- | xargs || true)
  [ -n "$suites" ] || suites="bookworm bookworm-updates"
  uris=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d: -f2- | xargs || true)
  [ -n "$uris" ] || uris="http://deb.debian.org/debian"
  $sudo_ tee "$src_list" >/dev/null <<SRC
Types: deb-src
URIs: $uris
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

zstd_dir="$here/third_party/zstd-src"
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ ! -f "$zstd_dir/lib/zstd.h" ]; then
  $sudo_ apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$zstd_dir/lib/zstd.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq --download-only libzstd >/dev/null && dpkg-source -x --no-check ./libzstd_*.dsc src >/dev/null)
  rm -rf "$zstd_dir"
  mkdir -p "$(dirname "$zstd_dir")"
  mv "$tmp/src" "$zstd_dir"
  rm -rf "$tmp"
fi
echo "setup: ready"
