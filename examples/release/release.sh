#!/bin/sh
# release.sh TAG: the add-on's images at TAG for every model, checked, in ./release.
# Run it at the root of the add-on's repository. Anyone who runs it on the same tag, with the
# same add-on name and the same compressor (pigz on the PATH or not), gets the same bytes.
set -eu
name=hello       # the add-on's directory name, the top directory of every image: keep it
addon_path=      # where apkg.rc lies in the repository: empty for its root, or a subdirectory
models='KorvanaQ4 KorvanaQ2 KorvanaDuo Korvana KorvanaQ4100 KorvanaR4100
        KorvanaQ2100 KorvanaR2100 KorvanaDuoG2'

tag=${1:?usage: release.sh TAG}
git rev-parse -q --verify "$tag^{commit}" >/dev/null ||
    { echo "release.sh: no commit named $tag" >&2; exit 1; }
out=$(pwd)/release
rm -rf "$out"
mkdir -p "$out/$name"
# A clean export: tracked files only, less those marked export-ignore in .gitattributes.
git archive "$tag:$addon_path" | tar -x -C "$out/$name"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$tag")
export SOURCE_DATE_EPOCH

addonsmith-inspect --strict --addon "$out/$name"    # any finding stops the release

# Builds of one directory take turns on its lock, so each image packs its own apkg.xml and
# apkg.sign. A build's messages follow its output in release/MODEL.log.
cd "$out/$name"
builds=
for model in $models; do
    addonsmith -s -m "$model" >"../$model.log" 2>"../$model.err" &
    builds="$builds $model=$!"
done
failed=0
for build in $builds; do
    model=${build%=*}
    if ! wait "${build#*=}"; then
        echo "release.sh: the $model build failed (release/$model.log):" >&2
        sed 's/^/    /' "../$model.err" >&2
        failed=1
    fi
    cat "../$model.err" >>"../$model.log" && rm "../$model.err"
done
[ "$failed" -eq 0 ] || exit 1
cd "$out"
addonsmith-inspect --strict -- ./*.bin\(*\)          # every image verified
