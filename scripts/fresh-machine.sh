#!/usr/bin/env bash
# Proves the README's steps on a fresh minimal Debian root: builds one with debootstrap (the
# base root is cached), clones this repository into it and runs demo, tests, cpack, the
# package install and the manual page there, one line per step with its time and verdict.
set -euo pipefail

usage() {
  echo "usage: scripts/fresh-machine.sh [--keep] [--refresh] RELEASE   (RELEASE: bookworm or trixie)" >&2
  exit 2
}

keep_root=0
refresh_base=0
release=
for argument in "$@"; do
  case "$argument" in
    --keep) keep_root=1 ;;
    --refresh) refresh_base=1 ;;
    bookworm | trixie) release="$argument" ;;
    *) usage ;;
  esac
done
[ -n "$release" ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine: needs root (debootstrap, chroot and mounts)" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
state="${ADDONSMITH_FRESH_DIR:-/var/tmp/addonsmith-fresh}"
cache="$state/cache"
root="$state/$release/root"
logs="$state/$release/logs"
base_tarball="$cache/$release-minbase.tar.gz"
apt_archives="$cache/$release-apt-archives"
# Where a user would clone; searchable by nobody, whom some tests run the tool as.
checkout=/srv/addonsmith

# The first Debian archive (not the security one) in the host's apt sources, deb822 or one-line.
configured_mirror() {
  local mirror=
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    mirror="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$mirror" ] && [ -r /etc/apt/sources.list ]; then
    mirror="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {
                if ($i !~ /security/) { print $i; exit } break } }' /etc/apt/sources.list)"
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

configured_security_mirror() {
  local mirror=
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    mirror="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)"
  fi
  echo "${mirror:-http://deb.debian.org/debian-security}"
}

install_host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v git >/dev/null || missing+=(git)
  [ -r /usr/share/keyrings/debian-archive-keyring.gpg ] || missing+=(debian-archive-keyring)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing on this host: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

mount_into_root() {
  mkdir -p "$root$2"
  mount "${@:3}" "$1" "$root$2"
}

# Mount points at or below the root, deepest first; read from the kernel, so that mounts an
# interrupted earlier run left behind are found as well.
mounts_in_root() {
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r
}

unmount_all() {
  local point
  mounts_in_root | while read -r point; do
    umount "$point" || umount -l "$point" || true
  done
}

# Never delete a root while anything is still mounted below it: /dev is bound in there.
remove_root() {
  [ -d "$root" ] || return 0
  if [ -n "$(mounts_in_root)" ]; then
    echo "fresh-machine: $root still has mounts; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

finish() {
  local status=$?
  unmount_all
  if [ "$keep_root" -eq 0 ]; then
    remove_root || status=1
  else
    echo "root kept in $root"
  fi
  exit "$status"
}

make_base_root() {
  mkdir -p "$cache"
  if [ "$refresh_base" -eq 1 ] || [ ! -s "$base_tarball" ]; then
    local mirror fresh="$state/$release/debootstrap"
    mirror="$(configured_mirror)"
    echo "debootstrap --variant=minbase $release from $mirror"
    rm -rf --one-file-system "$fresh"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      "$release" "$fresh" "$mirror"
    # The root a new machine has: its release, its updates and security, as the installer sets.
    cat >"$fresh/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $(configured_security_mirror) $release-security main
EOF
    tar -C "$fresh" -czf "$base_tarball.partial" .
    mv "$base_tarball.partial" "$base_tarball"
    rm -rf --one-file-system "$fresh"
  else
    echo "base root from $base_tarball ($(date -r "$base_tarball" +%F))"
  fi
  mkdir -p "$root"
  tar -C "$root" -xzf "$base_tarball"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # A chroot has no init: keep package scripts from starting services in it.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"

  mount_into_root proc /proc -t proc
  mount_into_root sysfs /sys -t sysfs
  mount_into_root /dev /dev --bind
  mount_into_root /dev/pts /dev/pts --bind
  # Downloaded packages are kept between runs; every package is still installed afresh.
  mkdir -p "$apt_archives/partial"
  mount_into_root "$apt_archives" /var/cache/apt/archives --bind

  git clone --quiet --no-checkout "$repo" "$root$checkout"
  git -C "$root$checkout" checkout --quiet --detach "$(git -C "$repo" rev-parse HEAD)"
  echo "cloned $(git -C "$repo" rev-parse --short HEAD) into $checkout"
}

# Runs a command line in the root as root, in the clone, with a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd $checkout && $1"
}

# Both installed pages, each found by name and rendered with its own title.
man_page_shows() {
  local page
  for page in addonsmith addonsmith-inspect; do
    in_root "man $page >/tmp/$page.man"
    head -n 5 "$root/tmp/$page.man"
    grep -q "^${page^^}(1)" "$root/tmp/$page.man"
  done
}


install_host_tools
if [ -n "$(git -C "$repo" status --porcelain)" ]; then
  echo "fresh-machine: uncommitted changes in $repo are not in the clone" >&2
fi
trap finish EXIT
trap 'exit 130' INT TERM
unmount_all
remove_root
rm -rf "$logs"
mkdir -p "$logs"

results=()
failures=0
# Runs one step with its output in logs/NAME.log and records its time and verdict.
run() {
  local name="$1" label="$2"
  shift 2
  local started=$SECONDS verdict=pass
  printf '==== %s: %s\n' "$name" "$label"
  # A subshell outside any condition (set -e is ignored in one), so that the step stops at
  # its first failing command.
  local status
  set +e
  (
    set -e
    "$@"
  ) >"$logs/$name.log" 2>&1 </dev/null
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    verdict=FAIL
    failures=$((failures + 1))
    tail -n 40 "$logs/$name.log"
  fi
  results+=("$(printf '%-5s %-8s %5d s  %s' "$verdict" "$name" $((SECONDS - started)) "$label")")
}

run root "minimal $release root, clone of the working tree" make_base_root
if [ "$failures" -eq 0 ]; then
  run demo "scripts/demo.sh" in_root "scripts/demo.sh"
  run test "scripts/test.sh" in_root "scripts/test.sh"
  run cpack "cd build && cpack" in_root "cd build && cpack"
  run install "apt-get install ./addonsmith_*.deb" \
    in_root "cd build && DEBIAN_FRONTEND=noninteractive apt-get install -y ./addonsmith_*.deb"
  run man "man addonsmith" man_page_shows
fi

printf '\n==== Debian %s (%s), addonsmith %s; logs in %s\n' \
  "$(cat "$root/etc/debian_version" 2>/dev/null || echo '?')" "$release" \
  "$(git -C "$repo" rev-parse --short HEAD)" "$logs"
printf '%s\n' "${results[@]}"
[ "$failures" -eq 0 ]
