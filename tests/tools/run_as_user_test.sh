#!/usr/bin/env bash
# `sudo tools/dev run LINK` as a desktop user runs it. In a private mount namespace a user of the
# test's own (a line in private copies of the user and group lists) gets a session bus at
# /run/user/UID/bus, an X server run by them (MIT-SHM on, like a rootless Xwayland) and a tray
# watcher on their bus; then tools/dev runs as root with the environment sudo leaves. Velmora must
# run with that user's ids, groups and home, take its name and tray item on their bus, draw its
# window, and keep the link the user imports in their home.
#
# Both ways tools/dev takes: on a Debian 13 host, and, inside the build root itself, as on an older
# host: the running system, mounted again, serves as the build root that tools/dev enters (with the
# user's home and runtime folder mounted in and the privileges dropped there), under a Debian 12
# /etc/os-release.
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
    # The running system is mounted there: never removed, only unmounted.
    if [ -n "$older_root" ] && umount -R "$older_root"; then
        rmdir "$older_root" "$(dirname "$older_root")"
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
# tools/dev has to add them. Only inside a build root, which carries tools/dev's ready mark.
if [ -f /.velmora-root-ready ]; then
    cache=$(mktemp -d /tmp/velmora-root-cache.XXXXXX)
    hash=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$source_root/tools/packages.txt" | tr -s ' \n' '\n' |
        sort -u | sha256sum | cut -c1-16)
    older_root=$cache/trixie-$hash
    mkdir "$older_root"
    mount --rbind / "$older_root"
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
{ cat /etc/passwd; echo "$name:x:$uid:$gid:Velmora desktop test:$home:/bin/sh"; } >"$work/passwd"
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
cat >"$prefix/bin/velmora" <<EOF
#!/bin/sh
# GTK, fontconfig and Mesa keep caches for the life of the process on purpose.
ASAN_OPTIONS=detect_leaks=0 VELMORA_TEST_DATA_DIR=$prefix/share/velmora exec $VELMORA_PROGRAM "\$@"
EOF
chmod 0755 "$prefix/bin/velmora"
as_user test -x "$VELMORA_PROGRAM" -a -r "$VELMORA_BUILD_DATA/velmora.gresource" ||
    skip "the test build is not readable by another user here"

# The Import button of the window's import dialog, in the accent colour once the link is read, as
# the user's screenshot tool sees the screen: "X Y" of its middle in `button`.
accent='#3584e4'
button=
import_button_shown() {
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

# One `sudo tools/dev run LINK` ($2) from the user's session, described as $1 in the output; extra
# variables for tools/dev after them.
run_once() {
    local how=$1 link=$2
    shift 2
    local host=${link#*@}
    host=${host%%:*}
    echo "# $how"
    # sudo's environment: root's own, the display kept, the caller named.
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root \
        LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 DISPLAY="$display" XAUTHORITY="$home/.Xauthority" \
        SUDO_UID="$uid" SUDO_GID="$gid" SUDO_USER="$name" SUDO_COMMAND="$source_root/tools/dev run $link" \
        VELMORA_RUN_PREFIX="$prefix" "$@" "$source_root/tools/dev" run "$link" >"$work/run.log" 2>&1 &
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
    check "and their home" "HOME=$home" "$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^HOME=')"

    local item=org.kde.StatusNotifierItem-$pid-1 tray
    item_registered() {
        bus_call --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
            string:org.kde.StatusNotifierWatcher string:RegisteredStatusNotifierItems | grep -qF "\"$item"
    }
    wait_until 30 item_registered && tray=registered || tray="not registered"
    check "its tray item is on the user's bus" registered "$tray"

    # Drawn, not black: the Import button shows.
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

run_once "on a Debian 13 host" 'trojan://secret@desk-new.example:443#New'

if [ -n "$older_root" ]; then
    # Anything that would make a root of its own instead of taking this one fails loudly.
    mkdir "$work/no-root-making"
    for tool in apt-get mmdebstrap; do
        printf '#!/bin/sh\necho "%s: the build root of the test was not taken" >&2\nexit 1\n' "$tool" \
            >"$work/no-root-making/$tool"
        chmod 0755 "$work/no-root-making/$tool"
    done
    printf 'ID=debian\nVERSION_ID="12"\n' >"$work/os-release"
    mount --bind "$work/os-release" /etc/os-release
    run_once "on an older host, in the build root" 'trojan://secret@desk-old.example:443#Old' \
        VELMORA_ROOT_CACHE="$(dirname "$older_root")" \
        PATH="$work/no-root-making:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
else
    echo "# on an older host: not here, outside a build root"
fi

[ "$failures" -eq 0 ] || fail "$failures checks"
