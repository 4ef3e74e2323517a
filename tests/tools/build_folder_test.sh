#!/usr/bin/env bash
# The build folders of tools/steps on a small project of their own: a folder that another step set
# up without a prefix, or with another one, takes the prefix of the step that uses it now, so that
# `tools/dev run` never installs into the system; and only what is installed gets built for it.
set -euo pipefail

source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CXX=${CXX:-c++}
# shellcheck source=../../tools/build_folder.sh
. "$source_root/tools/build_folder.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$source_root/tests/tools/check.sh"

mkdir "$work/project"
cat >"$work/project/meson.build" <<'MESON'
project('folders', meson_version: '>= 1.5')
custom_target('installed', output: 'installed.txt', command: ['touch', '@OUTPUT@'],
  install: true, install_dir: get_option('datadir'))
custom_target('test-only', output: 'test-only.txt', command: ['touch', '@OUTPUT@'],
  build_by_default: true)
MESON
cd "$work/project"
run=$work/project/build/run

# As `tools/dev screenshots` and then `tools/dev run` did: first no prefix, then the run's own.
configure build/run -Dbuildtype=plain
check "a fresh folder has meson's default prefix" /usr/local "$(build_option build/run prefix)"
configure build/run -Dbuildtype=plain --prefix="$run/prefix"
check "the next step's prefix applies to the folder" "$run/prefix" "$(build_option build/run prefix)"
configure build/run -Dbuildtype=plain --prefix="$work/other"
check "another prefix replaces it again" "$work/other" "$(build_option build/run prefix)"
configure build/run -Dbuildtype=plain --prefix="$run/prefix"
check "and back" "$run/prefix" "$(build_option build/run prefix)"

mapfile -t outputs < <(installed_outputs build/run)
check "only the installed target is named" installed.txt "${outputs[*]}"
ninja -C build/run "${outputs[@]}" >/dev/null
# Installed only where this test owns the folder, whatever the checks above found.
if [ "$(build_option build/run prefix)" = "$run/prefix" ]; then
    meson install -C build/run --quiet --no-rebuild >/dev/null
fi
check "it lands in the prefix" yes "$([ -f "$run/prefix/share/installed.txt" ] && echo yes || echo no)"
check "the test-only target is not built" no "$([ -e build/run/test-only.txt ] && echo yes || echo no)"

[ "$failures" -eq 0 ]
