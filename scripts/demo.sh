#!/usr/bin/env bash
# Builds addonsmith and packs the bundled example add-on into an output image.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target addonsmith

scratch=build/demo
rm -rf "$scratch"
mkdir -p "$scratch"
cp -R examples/hello-addon "$scratch/"
(cd "$scratch/hello-addon" && ../../addonsmith -s -m KorvanaQ4)

echo
echo "Produced in $scratch:"
ls -l "$scratch"
