#!/usr/bin/env bash
# Follows the release recipe of examples/release as an author would, with the built programs:
# the example add-on in a scratch git repository, two tags, a rebuild compared with --diff, a
# failed model, the add-on in a subdirectory; and checks that doc/releasing.md shows the
# recipe's files as they are and that the workflow is a whole one.
# Usage: release_recipe_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2 recipe=$2/examples/release
export PATH="$build:$PATH" GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=ada@example.org GIT_COMMITTER_NAME=Ada GIT_COMMITTER_EMAIL=ada@example.org
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# new_repository DIR ADDON_PATH: the example add-on at ADDON_PATH of a new repository in DIR,
# with the recipe's files where the guide puts them.
new_repository() {
  mkdir -p "$1/.github/workflows" "$1/$2" && cp -R "$source/examples/hello-addon/." "$1/$2" && cd "$1"
  cp "$recipe/release.sh" "$recipe/gitattributes" . && cp "$recipe/gitignore" .gitignore
  cp "$recipe/release.yml" .github/workflows/
  if [ "$2" = . ]; then mv gitattributes .gitattributes
  else rm gitattributes && sed -i "s|^addon_path= |addon_path=$2|" release.sh; fi
  git init -q && commit_tag v1.00 2026-03-07T09:00:00
}
commit_tag() { git add -A && GIT_COMMITTER_DATE="$2 +0000" git commit -qm "$1" && git tag "$1"; }

# release TAG VERSION DATE: runs the recipe; nine images of exactly the add-on, a clean tree.
release() {
  sh release.sh "$1" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "release.sh $1"; return 0; }
  [ "$(find release -name "*_hello_$2.bin($3)" | wc -l)" = 9 ] || fail "$1: not nine images"
  diff <(tail -c +201 "release/KorvanaQ4_hello_$2.bin($3)" | tar -tzf - | sort) \
       <(cd "$source/examples/hello-addon" && { find . -type d -printf 'hello/%P/\n' | sed 's|//$|/|'
         find . -type f -printf 'hello/%P\n'; printf 'hello/apkg.%s\n' xml sign; } | sort) || fail "$1: not exactly the add-on"
  [ -z "$(git status --porcelain)" ] || fail "$1: git status after the release: $(git status --porcelain)"
}

new_repository "$scratch/hello" .
sed -i 's/^Version: 1.00$/Version: 1.01/' apkg.rc && commit_tag v1.01 2026-03-08T09:00:00
release v1.00 1.00 03072026 && mv release "$scratch/published"
release v1.01 1.01 03082026
release v1.00 1.00 03072026
for image in "$scratch"/published/*.bin*; do
  addonsmith-inspect --diff "$image" "release/${image##*/}" || fail "rebuild of ${image##*/} differs"
done

# A failed model says why on the console, and the release fails.
mkdir "$scratch/bin" && cat >"$scratch/bin/addonsmith" <<SHIM && chmod 755 "$scratch/bin/addonsmith"
#!/bin/sh
[ "\$3" != KorvanaDuo ] || { echo "ERROR: can't create PACKAGE ADD-ons!" >&2; exit 255; }
exec '$build/addonsmith' "\$@"
SHIM
if PATH="$scratch/bin:$PATH" sh release.sh v1.01 >/dev/null 2>"$scratch/err"; then fail "a failed model passed"; fi
diff - "$scratch/err" <<<$'release.sh: the KorvanaDuo build failed (release/KorvanaDuo.log):\n    ERROR: can\'t create PACKAGE ADD-ons!' ||
  fail "a failed model's console"

# The add-on in a subdirectory of its repository gives the very same images.
new_repository "$scratch/layout" addon
release v1.00 1.00 03072026
cmp -s <(cat "$scratch"/published/*.bin*) <(cat release/*.bin*) || fail "subdirectory layout: other images"

# doc/releasing.md shows each file where the line before the block names it.
for file in release.sh gitignore gitattributes release.yml; do
  awk -v name="examples/release/$file" '
    /^```/ { if (inside) { if (capture) exit; inside = 0 } else { inside = 1; capture = index(last, name) > 0 }; next }
    inside { if (capture) print; next }
    NF { last = $0 }' "$source/doc/releasing.md" | cmp -s - "$recipe/$file" || fail "doc/releasing.md shows another $file"
done
python3 - "$recipe/release.yml" <<'PYTHON' || fail "release.yml is not a whole workflow"
import re, sys, yaml
workflow = yaml.safe_load(open(sys.argv[1]))
trigger = workflow.get("on", workflow.get(True))  # YAML 1.1 reads a bare "on" as true
assert trigger["push"]["tags"], "no tag trigger"
for job in workflow["jobs"].values():
    assert re.fullmatch(r"debian:(12|13|bookworm|trixie)(-slim)?", job["container"]), job["container"]
    script = "\n".join(step.get("run", "") for step in job["steps"])
    assert script.index("apt-get update") < script.index("apt-get install"), "install before update"
    assert 'release.sh "$GITHUB_REF_NAME"' in script, "release.sh not run on the tag"
PYTHON
[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
