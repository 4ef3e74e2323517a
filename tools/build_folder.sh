# The build folders of tools/steps: setting one up, reading its options back, and naming what it
# installs. Sourced by tools/steps, and by tests/tools/build_folder_test.sh; needs meson, python3
# and CXX set to the compiler.

# Sets up `dir` with the given options. A folder that exists keeps its build, but the options of
# the step that uses it always apply: one set up by another step, or with other options, is set up
# again with these.
configure() {
    local dir=$1
    shift
    # A build folder made with another compiler is made again.
    if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/.velmora-compiler" 2>/dev/null)" != "$CXX" ]; then
        rm -rf "$dir"
    fi
    if [ ! -f "$dir/build.ninja" ]; then
        meson setup "$dir" "$@" >/dev/null
        echo "$CXX" >"$dir/.velmora-compiler"
    elif [ "$(cat "$dir/.velmora-options" 2>/dev/null)" != "$*" ]; then
        meson setup --reconfigure "$dir" "$@" >/dev/null
    fi
    printf '%s\n' "$*" >"$dir/.velmora-options"
}

# The value of one of the build options `dir` is set up with.
build_option() {
    meson introspect "$1" --buildoptions | python3 -c '
import json, sys
print(next(o["value"] for o in json.load(sys.stdin) if o["name"] == sys.argv[1]))' "$2"
}

# What `meson install` copies from the build folder `dir`, as ninja names it: the program, the
# helper, the resources and the translations, without any test program.
installed_outputs() {
    meson introspect "$1" --targets | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
for target in json.load(sys.stdin):
    if target["installed"]:
        for output in target["filename"]:
            print(os.path.relpath(os.path.realpath(output), build))' "$1"
}
