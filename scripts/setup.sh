#!/usr/bin/env bash
# Installs everything the build, the tests and the QEMU boots need on a Debian 12
# machine, and fetches the zstd decoder sources the boot image compiles.
# Safe to run again: it installs only what is missing and fetches only once.
# It says in one line what it does; apt's own output goes to a log that is
# shown only when a step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev clang lld llvm binutils libclang-rt-14-dev
  libzstd-dev zstd libssl-dev openssl libzydis-dev
  qemu-system-x86 seabios ovmf ovmf-ia32
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common
  xorriso mtools dosfstools dpkg-dev
  swtpm swtpm-tools sbsigntool efitools strace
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
zstd_dir="$here/third_party/zstd-src"

plan=()
[ ${#missing[@]} -eq 0 ] || plan+=("installing ${#missing[@]} Debian packages with apt-get (${missing[*]})")
[ -f "$src_list" ] || plan+=("adding a source-package (deb-src) entry, $src_list, so apt can fetch zstd's sources")
[ -f "$zstd_dir/lib/zstd.h" ] || plan+=("fetching zstd's decoder sources (Debian's libzstd source package) into third_party/zstd-src")
if [ ${#plan[@]} -eq 0 ]; then
  echo "setup: the Debian packages and zstd's decoder sources are in place"
  exit 0
fi
log=$(mktemp "${TMPDIR:-/tmp}/tavik-setup.XXXXXX.log")
line=$(printf '%s; ' "${plan[@]}")
echo "setup: ${line%; } (output in $log)"

# Runs a step with its output in the log; a failing step shows the log's end.
step() {
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: '$*' failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

need_update=0
if [ ! -f "$src_list" ]; then
  suites=$(grep -h '^Suites:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d: -f2- | xargs || true)
  [ -n "$suites" ] || suites="bookworm bookworm-updates"
  uris=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | cut -d: -f2- | xargs || true)
  [ -n "$uris" ] || uris="http://deb.debian.org/debian"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uris" "$suites" /usr/share/keyrings/debian-archive-keyring.gpg | step $sudo_ tee "$src_list"
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ ! -f "$zstd_dir/lib/zstd.h" ]; then
  step $sudo_ apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  step $sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$zstd_dir/lib/zstd.h" ]; then
  tmp=$(mktemp -d)
  step bash -c "cd '$tmp' && apt-get source -qq --download-only libzstd && dpkg-source -x --no-check ./libzstd_*.dsc src"
  rm -rf "$zstd_dir"
  mkdir -p "$(dirname "$zstd_dir")"
  mv "$tmp/src" "$zstd_dir"
  rm -rf "$tmp"
fi
rm -f "$log"
echo "setup: ready"
