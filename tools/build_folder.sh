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

# What ninja must build in `dir` to run the named tests (meson's test names, which are the suites'
# names here): each test's program when the build makes it, and every target it depends on. Prints
# the unknown names and fails when a name is no test's.
test_outputs() {
    local dir=$1
    shift
    meson introspect "$dir" --targets --tests | python3 -c '
import json, os, sys
info = json.load(sys.stdin)
build = os.path.realpath(sys.argv[1])
names = set(sys.argv[2:])
files_of = {t["id"]: t["filename"] for t in info["targets"]}
made = {os.path.realpath(f) for files in files_of.values() for f in files}
wanted = set()
for test in info["tests"]:
    if test["name"] not in names:
        continue
    program = os.path.realpath(test["cmd"][0])
    if program in made:
        wanted.add(program)
    for target in test.get("depends", []):
        wanted.update(os.path.realpath(f) for f in files_of.get(target, []))
unknown = sorted(names - {test["name"] for test in info["tests"]})
if unknown:
    sys.exit("no test suite is named " + ", ".join(unknown))
for output in sorted(wanted):
    print(os.path.relpath(output, build))' "$dir" "$@"
}
