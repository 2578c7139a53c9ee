#!/usr/bin/env bash
# Proves the README's steps on a fresh minimal Debian root: builds one with debootstrap (the
# base root is cached), clones this repository into it and runs demo, tests, the Debian
# package build, lintian, the package install, the hardening of the installed programs and the
# manual page there, one line per step with its time and verdict.
set -euo pipefail

usage() {
  echo "usage: scripts/fresh-machine.sh [--keep] [--refresh] [--skip=STEP,...] RELEASE" >&2
  echo "  RELEASE: bookworm or trixie; STEP: demo or test (to save time while iterating)" >&2
  exit 2
}

keep_root=0
refresh_base=0
skipped=,
release=
for argument in "$@"; do
  case "$argument" in
    --keep) keep_root=1 ;;
    --refresh) refresh_base=1 ;;
    --skip=*) skipped+="${argument#--skip=}," ;;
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

# Every enabled "deb" source of this machine's apt, as "URI SUITE" lines, from the one-line
# format (sources.list, *.list) and the deb822 one (*.sources).
apt_source_entries() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$file" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk 'function flush(  u, s, nu, ns, uris, suites) {
           if (types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false)$/) {
             nu = split(uri_list, uris, " "); ns = split(suite_list, suites, " ")
             for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
           }
           types = uri_list = suite_list = enabled = ""
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { field = tolower($1); sub(/:$/, "", field); $1 = ""; sub(/^ +/, "")
           if (field == "types") types = $0
           else if (field == "uris") uri_list = $0
           else if (field == "suites") suite_list = $0
           else if (field == "enabled") enabled = tolower($0) }
         END { flush() }' "$file"
  done
}

# The URI that serves this machine's Debian release (KIND "archive") or its security updates
# (KIND "security"), told apart by the suite: the release's code name or a Debian suite name,
# with -updates for the archive, or -security (/updates before Debian 11) for security.
configured_mirror() {
  local kind="$1" codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  apt_source_entries | awk -v kind="$kind" -v codename="$codename" '
    { suite = $2; security = (suite ~ /-security$|\/updates$/)
      sub(/-security$|\/updates$|-updates$|-backports$/, "", suite)
      if (suite != codename && suite !~ /^(oldstable|stable|testing|unstable|sid)$/) next
      if ((kind == "security") == security) { print $1; exit } }'
}

# Both archives, or a message saying which is missing: no host name is assumed.
choose_mirrors() {
  mirror="$(configured_mirror archive)"
  security_mirror="$(configured_mirror security)"
  if [ -z "$mirror" ] || [ -z "$security_mirror" ]; then
    echo "fresh-machine: this machine's apt sources name no Debian ${mirror:+security }archive" \
      "(one-line or deb822 sources under /etc/apt); add one and run again" >&2
    exit 2
  fi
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
    local fresh="$state/$release/debootstrap"
    echo "debootstrap --variant=minbase $release from $mirror"
    rm -rf --one-file-system "$fresh"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      "$release" "$fresh" "$mirror"
    # The root a new machine has: its release, its updates and security, as the installer sets.
    cat >"$fresh/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $security_mirror $release-security main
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

choose_mirrors
run root "minimal $release root, clone of the working tree" make_base_root
if [ "$failures" -eq 0 ]; then
  [[ $skipped == *,demo,* ]] || run demo "scripts/demo.sh" in_root "scripts/demo.sh"
  [[ $skipped == *,test,* ]] || run test "scripts/test.sh" in_root "scripts/test.sh"
  run package "dpkg-buildpackage -us -uc -b" in_root \
    "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get build-dep -y -qq ./ &&
     dpkg-buildpackage -us -uc -b && ls -l ../*.deb"
  # Without a package the steps that use it would only repeat its failure.
  if compgen -G "$root${checkout%/*}/addonsmith_*.changes" >/dev/null; then
    run lintian "lintian --fail-on error,warning ../addonsmith_*.changes" in_root \
      "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian &&
       lintian --fail-on error,warning --info ../addonsmith_*.changes"
    run install "apt-get install ./addonsmith_*.deb" in_root \
      "cd .. && DEBIAN_FRONTEND=noninteractive apt-get install -y ./addonsmith_*.deb &&
       dpkg-query -W -f='\${Installed-Size} KiB installed; Depends: \${Depends}; Recommends: \${Recommends}\\n' addonsmith"
    run hardening "tests/hardening_test.sh /usr/bin" in_root "bash tests/hardening_test.sh /usr/bin"
    run man "man addonsmith" man_page_shows
  fi
fi

printf '\n==== Debian %s (%s), addonsmith %s; logs in %s\n' \
  "$(cat "$root/etc/debian_version" 2>/dev/null || echo '?')" "$release" \
  "$(git -C "$repo" rev-parse --short HEAD)" "$logs"
printf '%s\n' "${results[@]}"
[ "$failures" -eq 0 ]
