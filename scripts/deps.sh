#!/usr/bin/env bash
# Installs the Debian packages that building and testing addonsmith need, only those missing.
set -euo pipefail

packages=(build-essential cmake pkg-config libxml2-dev libxml2-utils libgtest-dev
          tar gzip pigz openssl coreutils util-linux
          # addonsmith-inspect: payload reading, JSON output, SHA-256 for --diff, the gzip
          # trailer's CRC; man pages checked by the tests
          libarchive-dev nlohmann-json3-dev libssl-dev zlib1g-dev man-db
          # the Debian package: dpkg-buildpackage, and file, which debhelper uses to find binaries
          file dpkg-dev
          # the release recipe's test: a scratch repository, and its CI workflow read as YAML
          git python3-yaml
          "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps.sh: run as root or install sudo, to install: ${missing[*]}" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
