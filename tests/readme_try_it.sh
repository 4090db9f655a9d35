#!/usr/bin/env bash
# Runs the README's "Try it without a board" blocks as a user pastes them:
# each ```sh block of that section in bash, from the top of the tree, with
# build/ standing for the build folder under test. A block that needs
# avrload-simchip is skipped with a message where it was not built.
# Usage: tests/readme_try_it.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$(cd "$2" && pwd)
readme=$source_dir/README.md

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
# The section runs from its heading to the next "## " heading.
awk -v dir="$blocks" '
    /^## / { in_section = ($0 == "## Try it without a board") }
    in_section && /^```sh$/ { n++; file = dir "/block" n ".sh"; next }
    in_section && /^```$/ && file { close(file); file = ""; next }
    file { print > file }
' "$readme"

count=$(ls "$blocks" | wc -l)
if [ "$count" -lt 3 ]; then
    echo "README.md: expected three sh blocks in \"Try it without a board\", found $count" >&2
    exit 1
fi

cd "$source_dir"
status=0
for block in $(ls "$blocks"/block*.sh | sort -V); do
    name=$(head -1 "$block")
    if grep -q avrload-simchip "$block" &&
        { [ ! -x "$build_dir/bin/avrload-simchip" ] || [ ! -e "$build_dir/firmware/bootloader-atmega328p.elf" ]; }; then
        echo "skipped (avrload-simchip or the firmware was not built: libsimavr-dev, libelf-dev, gcc-avr): $name"
        continue
    fi
    # build/ in the README is the build folder under test.
    sed -i "s#build/#$build_dir/#g" "$block"
    echo "== $name"
    # As pasted into an interactive shell: no -e (wait reports the signal
    # that ended a simulator); what counts is what the block printed.
    if ! out=$(timeout 90 bash -u "$block" 2>&1); then
        echo "$out"
        echo "FAILED: $name" >&2
        status=1
        continue
    fi
    echo "$out"
    # Every avrload run of the block programmed and verified.
    runs=$(grep -c '^Verify examples/hello.hex: .* successful$' <<<"$out" || true)
    if grep -q avrload-gang "$block"; then
        if ! grep -q '^2 boards: 2 succeeded, 0 failed$' <<<"$out" ||
            [ "$(grep -c '"result":"ok"' <<<"$out")" != 2 ]; then
            echo "FAILED: $name: the gang did not report two good boards and their records" >&2
            status=1
        fi
    elif [ "$runs" != 1 ] || ! grep -q '^CRC: o.k.$' <<<"$out"; then
        echo "FAILED: $name: no verified run" >&2
        status=1
    fi
done
exit $status
