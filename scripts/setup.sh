#!/bin/sh
# Installs the Debian packages the project needs when some are missing (as root it runs
# apt-get; otherwise it prints the exact command to run and fails), and in a git checkout
# the project's hooks (scripts/hooks: commit subjects of at most 72 characters).
set -eu
cd "$(dirname "$0")/.."

# The hooks path is relative, so each worktree runs the hooks of its own tree. A hooks
# path someone set to anything else is theirs and stays.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  hooks=$(git config --get core.hooksPath || true)
  if [ -z "$hooks" ]; then
    git config core.hooksPath scripts/hooks
  elif [ "$hooks" != scripts/hooks ]; then
    echo "setup: core.hooksPath is $hooks; the project's hooks are in scripts/hooks" >&2
  fi
fi

PACKAGES="clang lld llvm cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev \
libtomlplusplus-dev nlohmann-json3-dev liblzma-dev libclang-rt-14-dev \
qemu-system-x86 u-boot-qemu ipxe-qemu mtools dosfstools clang-format valgrind zip unzip"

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
