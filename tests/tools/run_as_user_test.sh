#!/usr/bin/env bash
# `sudo tools/dev run LINK` as a desktop user runs it. In a private mount namespace a user of the
# test's own (a line in private copies of the user and group lists) gets a session bus at
# /run/user/UID/bus, an X server run by them (MIT-SHM on, like a rootless Xwayland) and a tray
# watcher on their bus; then tools/dev runs as root with the environment sudo (or pkexec) leaves.
# Velmora must run with that user's ids, groups and home, take its name and tray item on their
# bus, draw its window, and keep the link the user imports in their home.
#
# A small project of the test's own, with tools/ and a stand-in program, stands for a clone of the
# user's: `sudo tools/dev run` builds it as the user, so that they can clean, delete and run it
# again without sudo; what an earlier tools/dev left root's in it is given back; the refusals come
# before anything is built; and in a root login shell on root's own clone the run is root's.
# Paths that a user allowed only `sudo tools/dev run` names (links that lead elsewhere from the
# build root than from the host, a folder they cannot reach) create nothing of root's, bind
# nothing they cannot read, and run nothing of theirs as root.
#
# Both ways tools/dev takes: on a Debian 13 host, and, inside the build root itself, as on an older
# host: the running system, mounted again with a /var/tmp of its own, serves as the build root that
# tools/dev enters, under a Debian 12 /etc/os-release.
#
# Needs root (as sudo gives) and the test build's program (VELMORA_PROGRAM, VELMORA_BUILD_DATA,
# VELMORA_X11_CLICK); the program runs through tools/steps' VELMORA_RUN_PREFIX instead of a build
# of build/run.
set -euo pipefail

source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
skip() {
    echo "SKIP: $*"
    exit 77
}

case ${1:-} in
    "")
        [ "$(id -u)" -eq 0 ] || skip "needs root, as sudo gives"
        for tool in unshare setpriv Xvfb xauth dbus-daemon dbus-send status-notifier-watcher gtk-sni-tray-standalone \
            import convert; do
            command -v "$tool" >/dev/null || skip "$tool is not installed"
        done
        # A mount namespace of the test's own, whose mounts reach nothing outside it.
        if unshare --mount --propagation private -- true 2>/dev/null; then
            exec unshare --mount --propagation private -- "$0" --inside
        fi
        # Inside a build root, whose / is no mount point, the namespace keeps the propagation of
        # tools/dev's private one, and the test goes on in a mount of that /, where tools/dev can
        # make namespaces of its own in turn.
        exec unshare --mount --propagation unchanged -- "$0" --own-root
        ;;
    --own-root)
        top=$(mktemp -d /tmp/velmora-run-as-user-root.XXXXXX)
        mount --rbind / "$top"
        status=0
        chroot "$top" "$0" --inside || status=$?
        umount -R "$top" && rmdir "$top" || echo "note: $top stays mounted until the namespace ends"
        exit $status
        ;;
esac

: "${VELMORA_PROGRAM:?}" "${VELMORA_BUILD_DATA:?}" "${VELMORA_X11_CLICK:?}"

# In the build folder, which the build root shows at its own path, as it shows the checkout.
work=$(mktemp -d "$(dirname "$VELMORA_BUILD_DATA")/run-as-user.XXXXXX")
chmod 0755 "$work"
started=()
older_root=
test_uid= home=
host_tmp=()
cleanup() {
    local pid process
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    # And what the user's bus started for them (dconf's service, say): every process of a user
    # that is the test's alone.
    if [ -n "$test_uid" ]; then
        for process in /proc/[0-9]*; do
            [ "$(stat -c %u "$process" 2>/dev/null)" = "$test_uid" ] && kill -KILL "${process#/proc/}" 2>/dev/null
        done
    fi
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "${host_tmp[@]}"
    # The running system is mounted there: never removed, only unmounted.
    if [ -n "$older_root" ] && umount -R "$older_root"; then
        rm -rf "$(dirname "$older_root")"
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    # The last screenshot stays beside the test for people to look at.
    cp "$home/screen.png" "$(dirname "$VELMORA_BUILD_DATA")/run-as-user-screen.png" 2>/dev/null || true
    local log
    for log in "$work"/*.log; do
        [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; }
    done
    exit 1
}

# Calls "$@" every 200 ms until it succeeds; false after `limit` seconds.
wait_until() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}

. "$source_root/tests/tools/check.sh"

# The running system as the build root of an older host, mounted before the user exists in it:
# tools/dev has to add them. Only inside a build root, which carries tools/dev's ready mark. The
# folders that hold the checkout and the test's files are left out where the system can do
# without them, so that anything tools/dev made in the root for them would show; and the root
# has a world-writable /var/tmp of its own, as a root in a cache folder has.
if [ -f /.velmora-root-ready ]; then
    cache=$(mktemp -d /tmp/velmora-root-cache.XXXXXX)
    chmod 0755 "$cache"
    hash=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$source_root/tools/packages.txt" | tr -s ' \n' '\n' |
        sort -u | sha256sum | cut -c1-16)
    older_root=$cache/trixie-$hash
    mkdir "$older_root"
    mount -t tmpfs -o mode=0755 tmpfs "$older_root"
    own_tops=" $(echo "$source_root" | cut -d/ -f2) $(echo "$work" | cut -d/ -f2) "
    for entry in /* /.velmora-*; do
        top=${entry#/}
        # Empty, as in a root that mmdebstrap made.
        case $top in proc | dev | sys | tmp | run) mkdir -m "$(stat -c %a "$entry")" "$older_root/$top"; continue ;; esac
        case " usr etc var bin sbin lib lib32 lib64 " in
            *" $top "*) ;;
            *) case $own_tops in *" $top "*) continue ;; esac ;;
        esac
        if [ -L "$entry" ]; then
            ln -s "$(readlink "$entry")" "$older_root/$top"
        elif [ -d "$entry" ]; then
            mkdir "$older_root/$top"
            mount --rbind "$entry" "$older_root/$top"
        elif [ -f "$entry" ]; then
            : >"$older_root/$top"
            mount --bind "$entry" "$older_root/$top"
        fi
    done
    mount -t tmpfs -o mode=1777 tmpfs "$older_root/var/tmp"
    root_tops=$(ls -A "$older_root")
fi

# A user and a second group of theirs that nothing else has.
uid=47000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || getent group $((uid + 1)) >/dev/null; do
    uid=$((uid + 2))
done
gid=$uid extra=$((uid + 1)) name=velmora-desk test_uid=$uid
home=$work/home
mkdir -m 0700 "$home"
chown "$uid:$gid" "$home"
# The system's user list with the user's line, their home given ($1); rewritten in place, where it
# is mounted over /etc/passwd.
cp /etc/passwd "$work/passwd.system"
user_entry() {
    { cat "$work/passwd.system"; echo "$name:x:$uid:$gid:Velmora desktop test:$1:/bin/sh"; } >"$work/passwd"
}
user_entry "$home"
{ cat /etc/group; echo "$name:x:$gid:"; echo "$name-extra:x:$extra:$name"; } >"$work/group"
chmod 0644 "$work/passwd" "$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

# The runtime folder a login session gives the user.
if [ -d /run/user ]; then
    mount -t tmpfs -o mode=0755 tmpfs /run/user
else
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir /run/user
fi
runtime=/run/user/$uid
mkdir -m 0700 "$runtime"
chown "$uid:$gid" "$runtime"

# The user's session: their own programs, with their own environment only.
display=
as_user() {
    setpriv --reuid="$uid" --regid="$gid" --groups="$gid,$extra" -- env -i HOME="$home" USER="$name" \
        LOGNAME="$name" PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" ${display:+DISPLAY=$display} \
        XAUTHORITY="$home/.Xauthority" "$@"
}

as_user dbus-daemon --session --nofork --address="unix:path=$runtime/bus" >"$work/bus.log" 2>&1 &
started+=("$!")
bus_call() {
    as_user dbus-send --session --print-reply --reply-timeout=5000 "$@" 2>/dev/null
}
bus_answers() { bus_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null; }
wait_until 20 bus_answers || fail "the user's session bus did not start"
has_owner() {
    bus_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

# An X server of the user's, with a cookie as a display manager gives it. The server takes every
# cookie in its file whatever the display; the user's file names the display it took.
if [ ! -d /tmp/.X11-unix ]; then
    mkdir -m 1777 /tmp/.X11-unix
fi
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
as_user touch "$home/.server-auth" "$home/.Xauthority"
as_user xauth -q -f "$home/.server-auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
as_user Xvfb -displayfd 3 -auth "$home/.server-auth" -screen 0 1280x800x24 -nolisten tcp -br \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
started+=("$!")
display_named() { [ -s "$work/display" ]; }
wait_until 20 display_named || fail "the user's X server did not start"
display=:$(tr -d '[:space:]' <"$work/display")
as_user xauth -q -f "$home/.Xauthority" add "$display" MIT-MAGIC-COOKIE-1 "$cookie"

# The tray: Debian's watcher, and its bar at the bottom of the screen as the host.
as_user status-notifier-watcher >"$work/watcher.log" 2>&1 &
started+=("$!")
wait_until 20 has_owner org.kde.StatusNotifierWatcher || fail "the tray watcher did not start"
as_user gtk-sni-tray-standalone --bottom --size 24 --color white >"$work/tray.log" 2>&1 &
started+=("$!")
host_registered() {
    bus_call --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
        string:org.kde.StatusNotifierWatcher string:IsStatusNotifierHostRegistered | grep -q 'boolean true'
}
wait_until 20 host_registered || fail "the tray did not start"

# The test build's program laid out as an installed one.
prefix=$work/prefix
mkdir -p "$prefix/bin" "$prefix/share/velmora" "$prefix/share/glib-2.0"
ln -s "$VELMORA_BUILD_DATA/velmora.gresource" "$prefix/share/velmora/velmora.gresource"
ln -s "$VELMORA_BUILD_DATA" "$prefix/share/glib-2.0/schemas"
cat >"$prefix/bin/velmora" <<END
#!/bin/sh
# GTK, fontconfig and Mesa keep caches for the life of the process on purpose.
ASAN_OPTIONS=detect_leaks=0 VELMORA_TEST_DATA_DIR=$prefix/share/velmora exec $VELMORA_PROGRAM "\$@"
END
chmod 0755 "$prefix/bin/velmora"
as_user test -x "$VELMORA_PROGRAM" -a -r "$VELMORA_BUILD_DATA/velmora.gresource" ||
    skip "the test build is not readable by another user here"

# A stand-in for Velmora, for the runs that need no window: it notes in `ran` beside its prefix
# who ran it with which home, and whether it could read the secret file in the XDG configuration
# folder it was given, and ends.
stand_in='#!/bin/sh
{
    echo "uid=$(id -u) home=$HOME"
    if cat "${XDG_CONFIG_HOME:-$HOME/.config}/secret" >/dev/null 2>&1; then echo "secret read"; fi
} >"$(dirname "$0")/../ran"
'
stand_in_prefix=$work/stand-in
mkdir -p "$stand_in_prefix/bin"
printf '%s' "$stand_in" >"$stand_in_prefix/bin/velmora"
chmod 0755 "$stand_in_prefix/bin/velmora"
chown -R "$uid:$gid" "$stand_in_prefix"

# The environment sudo leaves its caller's command (Debian's env_reset: the display kept, the
# caller named), for tools/dev in the checkout $1, then the variables and command after it, which
# may take up to five minutes.
sudo_env() {
    local checkout=$1
    shift
    timeout 300 env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root \
        LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 DISPLAY="$display" XAUTHORITY="$home/.Xauthority" \
        SUDO_UID="$uid" SUDO_GID="$gid" SUDO_USER="$name" SUDO_COMMAND="$checkout/tools/dev run" \
        "${way[@]}" "$@"
}
# pkexec's: the caller's id alone, no display.
pkexec_env() {
    shift
    timeout 300 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
        LANG=C.UTF-8 PKEXEC_UID="$uid" "${way[@]}" "$@"
}
# Variables for tools/dev that say which way it takes (none on a Debian 13 host).
way=()

# One `tools/dev run LINK` ($3) of the test build's program from the user's session, described as
# $1 in the output, through sudo or pkexec ($2).
run_once() {
    local how=$1 through=$2 link=$3
    local host=${link#*@}
    host=${host%%:*}
    echo "# $how"
    "${through}_env" "$source_root" VELMORA_RUN_PREFIX="$prefix" "$source_root/tools/dev" run "$link" \
        >"$work/run.log" 2>&1 &
    local run=$!
    started+=("$run")
    running_on_users_bus() {
        kill -0 "$run" 2>/dev/null || fail "$how: tools/dev run ended"
        has_owner org.korvath.Velmora
    }
    wait_until 120 running_on_users_bus || fail "$how: Velmora's name is not on the user's bus"
    local pid
    pid=$(bus_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:org.korvath.Velmora | awk '/uint32/ { print $2 }')
    [ -n "$pid" ] || fail "$how: no process owns Velmora's name"
    started+=("$pid")

    status_field() { awk -v field="$1:" '$1 == field { $1 = ""; print substr($0, 2) }' "/proc/$pid/status"; }
    check "Velmora runs with the user's ids" "$uid $uid $uid $uid" "$(status_field Uid)"
    check "and their groups" "$gid $gid $gid $gid / $gid $extra" "$(status_field Gid) / $(status_field Groups)"
    check "and their home" "HOME=$(realpath "$home")" "$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^HOME=')"
    check "and no capabilities" "0000000000000000" "$(status_field CapEff)"

    local item=org.kde.StatusNotifierItem-$pid-1 tray
    item_registered() {
        bus_call --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
            string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems | grep -qF "\"$item"
    }
    wait_until 30 item_registered && tray=registered || tray="not registered"
    check "its tray item is on the user's bus" registered "$tray"

    # Drawn, not black: the Import button shows.
    button=
    if ! wait_until 60 import_button_shown; then
        local deviation
        deviation=$(convert "$home/screen.png" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo none)
        fail "$how: the window shows no Import button (standard deviation of the screen: $deviation)"
    fi
    echo "ok: the window is drawn, with the Import button at $button"
    # shellcheck disable=SC2086 # "X Y"
    as_user "$VELMORA_X11_CLICK" $button || fail "$how: the click did not reach the X server"

    local profiles=$home/.config/velmora/profiles.json stored stored_by_root=no end
    link_stored() { [ -f "$profiles" ] && grep -qF "$host" "$profiles"; }
    wait_until 30 link_stored && stored=yes || stored=no
    check "the link is stored in the user's home" yes "$stored"
    check "by the user" "$uid" "$(stat -c %u "$profiles" 2>/dev/null)"
    grep -qsF "$host" /root/.config/velmora/profiles.json && stored_by_root=yes
    check "and not in root's" no "$stored_by_root"

    # Velmora ends on SIGTERM, and tools/dev with it.
    kill -TERM "$pid"
    ended() { ! kill -0 "$run" 2>/dev/null; }
    wait_until 30 ended && end=ended || end="still running"
    check "tools/dev run ends with Velmora" ended "$end"
    wait "$run" 2>/dev/null || true
}

# The Import button of the window's import dialog, in the accent colour once the link is read, as
# the user's screenshot tool sees the screen: "X Y" of its middle in `button`, once two screenshots
# in a row show it at one place (the dialog slides in).
accent='#3584e4'
button=
import_button_shown() {
    local before=$button
    import_button_seen || { button=; return 1; }
    [ "$button" = "$before" ]
}
import_button_seen() {
    as_user import -window root "$home/screen.png" 2>"$work/import.log" || return 1
    # The box around every pixel of the accent colour: the button alone, at the size of a button in
    # a header bar. The empty window's Add Servers is larger (a pill), and dimmed under the dialog.
    local box w h x y
    box=$(convert "$home/screen.png" -alpha off -fill black +opaque "$accent" -fill white -opaque "$accent" \
        -format '%@' info: 2>/dev/null) || return 1
    [[ $box =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || return 1
    w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
    [ "$w" -ge 30 ] && [ "$w" -le 150 ] && [ "$h" -ge 20 ] && [ "$h" -le 40 ] || return 1
    button="$((x + w / 2)) $((y + h / 2))"
}

# A clone of the user's, small enough to build in seconds: tools/ as the project has it and a
# project whose one installed program is the stand-in, in folder $1, made by the user. (The build
# root has no git: what `git clean -fdx` would remove, build/, is removed by hand.)
small_clone() {
    local clone=$1
    as_user mkdir -p "$clone/tools"
    # Every script and list at the top of tools/, so that one the steps come to source is there too.
    as_user find "$source_root/tools" -maxdepth 1 -type f -exec cp -t "$clone/tools/" {} +
    printf '%s\n' "project('small', meson_version: '>= 1.5')" \
        "custom_target('velmora', input: 'velmora.sh', output: 'velmora', command: ['cp', '@INPUT@', '@OUTPUT@']," \
        "  install: true, install_dir: get_option('bindir'), install_mode: 'rwxr-xr-x')" |
        as_user tee "$clone/meson.build" >/dev/null
    echo "option('benchmarks', type: 'boolean', value: false)" | as_user tee "$clone/meson_options.txt" >/dev/null
    printf '%s' "$stand_in" | as_user tee "$clone/velmora.sh" >/dev/null
    as_user chmod 0755 "$clone/velmora.sh"
}
ran_in() { cat "$1/build/run/prefix/ran" 2>/dev/null || echo "did not run"; }

# `sudo tools/dev run` in a clone of the user's builds and runs as them; what an earlier
# tools/dev left root's there is given back, but not what a link of theirs leads to; afterwards
# they clean the clone, run it again without sudo and delete it.
clone_cases() {
    local how=$1 clone=$home/small-$2 status
    small_clone "$clone"
    # As an earlier tools/dev left it: build/run and what lies in it root's.
    as_user mkdir "$clone/build"
    mkdir -p "$clone/build/run/meson-private"
    : >"$clone/build/run/.velmora-options"
    mkdir -p "$work/roots-own-$2"
    : >"$work/roots-own-$2/file"
    as_user ln -s "$work/roots-own-$2" "$clone/build/elsewhere"
    status=0
    sudo_env "$clone" "$clone/tools/dev" run >"$work/clone.log" 2>&1 || status=$?
    check "$how: sudo tools/dev run builds the clone and starts it" 0 "$status"
    check "$how: as the user" "uid=$uid home=$(realpath "$home")" "$(ran_in "$clone")"
    check "$how: nothing in the clone is root's afterwards" "" "$(find "$clone" -user 0 | head -n 3)"
    check "$how: what the user's link leads to stays root's" 0 "$(stat -c %u "$work/roots-own-$2/file")"
    status=0
    as_user rm -rf "$clone/build" >"$work/clean.log" 2>&1 || status=$?
    check "$how: the user removes what the run made, as git clean -fdx does" 0 "$status"
    status=0
    as_user timeout 300 env "${way[@]}" "$clone/tools/dev" run >"$work/clone-again.log" 2>&1 || status=$?
    check "$how: tools/dev run again without sudo" "0 uid=$uid home=$(realpath "$home")" "$status $(ran_in "$clone")"
    status=0
    as_user rm -rf "$clone" || status=$?
    check "$how: the user deletes the clone" 0 "$status"
}

# What cannot run is refused at once, in one line, before anything is built: $1 describes the
# case, $2 is a pattern the line matches, and the clone $3 is run with the command after them.
refusal() {
    local how=$1 pattern=$2 clone=$3 status=0 said
    shift 3
    "$@" >"$work/refusal.log" 2>&1 || status=$?
    said=$(cat "$work/refusal.log")
    check "$how: refused" yes "$([ "$status" -ne 0 ] && echo yes || echo "no, status $status")"
    check "$how: in one line" 1 "$(grep -c . "$work/refusal.log")"
    [[ $said =~ $pattern ]] || check "$how: the line says so" "$pattern" "$said"
    check "$how: before anything is built" none "$(ls -d "$clone/build" 2>/dev/null || echo none)"
}

refusal_cases() {
    local how=$1 clone=$home/refused-$2 locked=$work/locked-$2
    small_clone "$clone"
    # A copy of it that the user cannot reach.
    mkdir -m 0700 "$locked"
    cp -a "$clone" "$locked/clone"
    chown -R 0:0 "$locked/clone"
    refusal "$how: a clone the user cannot read" "cannot read the checkout" "$locked/clone" \
        sudo_env "$locked/clone" "$locked/clone/tools/dev" run
    local saved=$display
    display=
    refusal "$how: no display" "no display to open Velmora's window on" "$clone" \
        as_user timeout 300 env "${way[@]}" "$clone/tools/dev" run
    display=$saved
    if [ ${#way[@]} -gt 0 ]; then
        mkdir "$work/empty-cache-$2"
        refusal "$how: no build root, run without root" "sudo [^ ]*tools/dev [a-z]+" "$clone" \
            as_user timeout 300 env "${way[@]}" VELMORA_ROOT_CACHE="$work/empty-cache-$2" "$clone/tools/dev" run
    fi
}

# In a root login shell (sudo -i keeps SUDO_UID) on a clone of root's own, the run is root's.
root_shell_case() {
    local how=$1 clone=$work/roots-clone-$2 status=0
    small_clone "$home/for-root-$2"
    cp -a "$home/for-root-$2" "$clone"
    chown -R 0:0 "$clone"
    sudo_env "$clone" SUDO_COMMAND=/bin/bash "$clone/tools/dev" run >"$work/root-shell.log" 2>&1 ||
        status=$?
    check "$how: a root login shell runs it as root, with root's home" "0 uid=0 home=/root" \
        "$status $(ran_in "$clone")"
}

run_once "on a Debian 13 host" sudo 'trojan://secret@desk-new.example:443#New'
clone_cases "on a Debian 13 host" new
refusal_cases "on a Debian 13 host" new
root_shell_case "on a Debian 13 host" new

if [ -z "$older_root" ]; then
    echo "# on an older host: not here, outside a build root"
    [ "$failures" -eq 0 ] || fail "$failures checks"
    exit 0
fi

# Anything that would make a root of its own instead of taking this one fails loudly.
mkdir "$work/no-root-making"
for tool in apt-get mmdebstrap; do
    printf '#!/bin/sh\necho "%s: the build root of the test was not taken" >&2\nexit 1\n' "$tool" \
        >"$work/no-root-making/$tool"
    chmod 0755 "$work/no-root-making/$tool"
done
printf 'ID=debian\nVERSION_ID="12"\n' >"$work/os-release"
mount --bind "$work/os-release" /etc/os-release
way=(VELMORA_ROOT_CACHE="$(dirname "$older_root")"
    PATH="$work/no-root-making:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
how="on an older host, in the build root"
run_once "$how" sudo 'trojan://secret@desk-old.example:443#Old'
run_once "$how, through pkexec" pkexec 'trojan://secret@desk-pk.example:443#Pk'
clone_cases "$how" old
refusal_cases "$how" old
root_shell_case "$how" old
check "$how: nothing is made in the build root" "$root_tops" "$(ls -A "$older_root")"

# Paths named by a user allowed only `sudo tools/dev run`, which lead elsewhere from the build root
# than from the host: the host's /var/tmp and the root's own are two folders, and a relative link
# climbs from the home to the top of whichever tree it is read in. Where root followed them, a
# script of the user's would run as root in place of the root's /usr/bin/env, and note it in
# `canary`.
echo "# paths a user names, $how"
canary=$work/canary
: >"$canary"
chmod 0666 "$canary"
script=$(printf '#!/bin/sh\nid -u >>%s\nexit 1\n' "$canary")
# In the host's /var/tmp, the user's file or folder $1; in the root's, their link $1 to $2.
two_sided() {
    host_tmp+=("/var/tmp/$1")
    as_user ln -s "$2" "$older_root/var/tmp/$1"
}
to_top() { printf '../%.0s' $(seq "$(echo "$1" | tr -cd / | wc -c)"); }
tag=velmora-$uid
printf '%s' "$script" | as_user tee "/var/tmp/$tag-climb" "/var/tmp/$tag-xauth" >/dev/null
as_user chmod 0755 "/var/tmp/$tag-climb" "/var/tmp/$tag-xauth"
two_sided "$tag-climb" ../../usr/bin/env
two_sided "$tag-xauth" ../../usr/bin/env
as_user ln -s "$(to_top "$home")var/tmp/$tag-climb" "$home/.xauthority-climbing"
# A folder of the user's, named in a /./ form, in the root over its /usr/bin.
as_user mkdir "/var/tmp/$tag-data"
printf '%s' "$script" | as_user tee "/var/tmp/$tag-data/env" >/dev/null
as_user chmod 0755 "/var/tmp/$tag-data/env"
two_sided "$tag-data" ../../usr/bin
# A folder the user cannot reach, and their link to it.
mkdir -p -m 0700 "$work/locked"
mkdir -m 0755 "$work/locked/open"
echo secret >"$work/locked/open/secret"
as_user ln -s "$work/locked/open" "/var/tmp/$tag-config"
host_tmp+=("/var/tmp/$tag-config")
# A home through a link: to the user's second home on the host, to the root's /usr/bin in the root.
home2=$work/home2
mkdir -m 0700 "$home2"
chown "$uid:$gid" "$home2"
printf '%s' "$script" | as_user tee "$home2/env" >/dev/null
as_user chmod 0755 "$home2/env"
as_user ln -s "$home2" "/var/tmp/$tag-home"
host_tmp+=("/var/tmp/$tag-home")
as_user ln -s ../../usr/bin "$older_root/var/tmp/$tag-home"
ln -s "$(to_top "$work")var/tmp/$tag-home" "$work/home-link"
# Something of the user's in the root's /var/tmp that is no link.
as_user touch "$older_root/var/tmp/$tag-placeholder"

# Each case: what it is, "ran" or "refused", the user's home in the user list, and the variables.
hostile_cases=(
    "an X authority file through a link that climbs out of the home|ran|$home|XAUTHORITY=$home/.xauthority-climbing"
    "an X authority file in the build root's /var/tmp|ran|$home|XAUTHORITY=/var/tmp/$tag-xauth"
    "an XDG folder in a /./ form|ran|$home|XDG_DATA_HOME=/var/tmp/./$tag-data"
    "an XDG folder that is a link to one the user cannot reach|refused|$home|XDG_CONFIG_HOME=/var/tmp/$tag-config"
    "a home that is a link|ran|$work/home-link|"
)
for case in "${hostile_cases[@]}"; do
    IFS='|' read -r what outcome user_home variables <<<"$case"
    user_entry "$user_home"
    rm -f "$stand_in_prefix/ran"
    status=0
    # shellcheck disable=SC2086 # one variable or none
    sudo_env "$source_root" VELMORA_RUN_PREFIX="$stand_in_prefix" $variables \
        "$source_root/tools/dev" run >"$work/hostile.log" 2>&1 || status=$?
    got=$(cat "$stand_in_prefix/ran" 2>/dev/null || echo "did not run")
    if [ "$outcome" = ran ]; then
        check "$what: the program runs as the user" "0 uid=$uid home=$(realpath "$user_home")" "$status $got"
    else
        check "$what: refused" "yes did not run" "$([ "$status" -ne 0 ] && echo yes || echo no) $got"
    fi
    check "$what: nothing of the user's runs as root" "" "$(grep -x 0 "$canary" | head -n 1)"
    check "$what: nothing root's is made in the root's /var/tmp" "" \
        "$(find "$older_root/var/tmp" -mindepth 1 -user 0 | head -n 3)"
    check "$what: or in the user's homes" "" "$(find "$home" "$home2" -user 0 | head -n 3)"
    check "$what: nothing is read that the user cannot reach" no \
        "$(grep -q 'secret read' "$stand_in_prefix/ran" 2>/dev/null && echo read || echo no)"
done
user_entry "$home"
check "$how: still nothing is made in the build root" "$root_tops" "$(ls -A "$older_root")"

[ "$failures" -eq 0 ] || fail "$failures checks"
