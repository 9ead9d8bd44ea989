#!/usr/bin/env bash
# UEFI firmware (OVMF) loads the boot image from a FAT disk as
# \EFI\BOOT\BOOTX64.EFI and starts its PE entry point: the PE headers and
# sections are acceptable to a real PE loader.
set -euo pipefail
qemu=$1 image=$2 code=$3 vars=$4
tmp=$(mktemp -d)
pid=
# QEMU leads a group of its own, ended whole on the way out, and dies with
# this script if it is killed outright.
trap '[ -z "$pid" ] || kill -KILL -- "-$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/esp/EFI/BOOT"
cp "$image" "$tmp/esp/EFI/BOOT/BOOTX64.EFI"
cp "$vars" "$tmp/vars.fd"
setsid setpriv --pdeathsig KILL -- "$qemu" -machine q35 -accel tcg -m 256M -display none -monitor none -nic none -no-reboot \
  -serial "file:$tmp/serial.log" \
  -drive if=pflash,format=raw,readonly=on,file="$code" -drive if=pflash,format=raw,file="$tmp/vars.fd" \
  -drive format=raw,file=fat:rw:"$tmp/esp" &
pid=$!
for _ in $(seq 1 240); do
  sleep 0.5
  log=$(tr -d '\r' < "$tmp/serial.log" 2>/dev/null || true)
  if grep -q 'failed to load Boot[0-9A-F]* "UEFI QEMU HARDDISK' <<<"$log"; then
    grep -a 'Boot[0-9A-F]*' <<<"$log"; echo "OVMF refused to load the image"; exit 1
  fi
  if grep -q 'starting Boot[0-9A-F]* "UEFI QEMU HARDDISK' <<<"$log"; then
    grep -a 'HARDDISK' <<<"$log"
    echo "1 passed, 0 failed"; exit 0
  fi
  kill -0 $pid 2>/dev/null || break
done
cat "$tmp/serial.log" || true
echo "OVMF never started the image"; exit 1
