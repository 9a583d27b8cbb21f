#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, where any is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-multimedia-dev libxcb1-dev
    libgtest-dev libgmock-dev libbenchmark-dev libxxhash-dev libsodium-dev libssl-dev
    clang libclang-rt-dev
    xvfb xauth netcat-openbsd nftables iproute2 dbus-daemon e2fsprogs mount
    dpkg-dev file desktop-file-utils appstream man-db groff-base bash-completion
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
