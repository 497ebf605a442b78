#!/bin/sh
# Installs the Debian packages the project needs when some are missing. As root it runs
# apt-get; otherwise it prints the exact command to run and fails.
set -eu

PACKAGES="clang lld llvm cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev \
libtomlplusplus-dev nlohmann-json3-dev liblzma-dev libclang-rt-14-dev \
qemu-system-x86 u-boot-qemu mtools dosfstools clang-format valgrind"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y$missing" >&2
  exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y $missing || { apt-get update && apt-get install -y $missing; }
