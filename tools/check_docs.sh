#!/usr/bin/env bash
# Checks the built documentation in a real browser (Debian's Chromium, headless): the front page
# and the API pages load, run their scripts, and show the documented names; the dataset page
# links the example report, which shows its sections and pictures. SCREENSHOTS=DIR also saves
# pictures of them there.
set -euo pipefail
cd "$(dirname "$0")/.."
html=$PWD/build/docs/html
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "check_docs: no chromium (Debian: chromium)"; exit 1; }
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
run() {
    timeout 120 "$browser" --headless --no-sandbox --disable-gpu --user-data-dir="$profile" \
        --virtual-time-budget=3000 "$@" 2>/dev/null
}
failed=0
check() {  # page, then the names it must show
    local page=$1 dom
    shift
    dom=$(run --dump-dom "file://$html/$page")
    for name in "$@"; do
        if ! grep -qF -- "$name" <<<"$dom"; then
            echo "check_docs: $page does not show $name"
            failed=1
        fi
    done
    if [ -n "${SCREENSHOTS:-}" ]; then
        mkdir -p "$SCREENSHOTS"
        run --window-size=1280,1600 --screenshot="$SCREENSHOTS/${page//\//_}.png" \
            "file://$html/$page" >/dev/null
    fi
}
check index.html "Quick start" "Getting started" "tembrix.core" "pipeline.png" "Changelog"
check quickstart.html "Quick start: photographs to a DataLoader" ImageFolder Records.classes
check training.html "subdir=False" "Reading the records back" read_batch RecordBatches
check api/core.html Patch addSubpatchFromRect getGlobalTransform datum_serialize \
    datum_deserialize color_bgr2hsi color_classifier_helper Stage multithreading_group \
    process_setaffinity
check api/python.html map_patches Processes Threads Dask FunctionError Records split_key \
    analyse_tile
check dataset.html tembrix-dataset --engine --scheduler --version --labels --encode --resize \
    "A report to look at" \
    'href="example-report/index.html"'
check example-report/index.html "tiles.lmdb" "Records per class" "Sample tiles" "Photographs" \
    "Measures" 'class="histogram"' "astronaut.png" "drawn.png"
# Every picture of the example report is there, a PNG.
report=$html/example-report
pictures=$(grep -o 'src="[^"]*"' "$report/index.html" | sed 's/^src="//; s/"$//')
[ -n "$pictures" ] || { echo "check_docs: the example report shows no pictures"; failed=1; }
for picture in $pictures; do
    if [ "$(head -c 8 "$report/$picture" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != \
        89504e470d0a1a0a ]; then
        echo "check_docs: the example report's $picture is not a PNG file"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "check_docs: the pages load and show the documented names"
exit $failed
