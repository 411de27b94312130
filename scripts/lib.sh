# Shared by the scripts: packages, building, --help and usage errors, the
# virtual display, and the panel's window as the scripts drive it.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
SCRIPT=scripts/$(basename "$0") # how messages name the calling script

# Packages every build, test and run of the panel needs on Debian 12.
BASE_PACKAGES=(cmake g++ make qt6-base-dev qt6-base-dev-tools libgl-dev
               xvfb xauth xdotool x11-utils imagemagick fonts-liberation fonts-dejavu-core
               clang-format locales python3 tshark doctest-dev libcli11-dev nlohmann-json3-dev
               libxcb1-dev
               libmosquitto-dev libtomlplusplus-dev mosquitto mosquitto-clients
               python3-paho-mqtt openssl libcivetweb-dev libssl-dev
               libcurl4-openssl-dev) # libcurl: the metrics test and the scrape benchmark

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages PKG... : installs the ones that are missing, nothing otherwise.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    # wireshark-common (under tshark and wireshark-qt) asks whether users outside
    # the wireshark group may capture; answered "no" beforehand, so nothing waits.
    if [[ " ${missing[*]} " == *shark* ]]; then
        echo "wireshark-common wireshark-common/install-setuid boolean false" |
            as_root debconf-set-selections
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# ---- --help and usage errors ---------------------------------------------

# parse_help "$@": answers -h or --help anywhere among the arguments with the
# comment block at the top of the calling script, and exits.
parse_help() {
    local arg line
    for arg in "$@"; do
        case $arg in
        -h | --help)
            {
                read -r _ # the #! line
                while IFS= read -r line && [[ $line == '#'* ]]; do
                    line=${line#\#}
                    printf '%s\n' "${line# }"
                done
            } <"$0"
            exit 0
            ;;
        esac
    done
}

# usage_error MESSAGE: one line on standard error, exit code 2.
usage_error() {
    echo "$SCRIPT: $* (see $SCRIPT --help)" >&2
    exit 2
}

# no_arguments "$@": for scripts that take none.
no_arguments() {
    [ $# -eq 0 ] || usage_error "takes no arguments, not '$1'"
}

# png_output NAME: NAME as an absolute path, refused unless it ends in .png
# and its folder exists. Call it as out=$(png_output NAME) || exit 2.
png_output() {
    local out=$1
    case $out in
    -*) usage_error "unknown option $out" ;;
    *.png) ;;
    *) usage_error "the picture's name must end in .png, not '$out'" ;;
    esac
    out=$(realpath -m -- "$out")
    [ -d "$(dirname "$out")" ] || usage_error "no folder $(dirname "$out") to write $out into"
    printf '%s\n' "$out"
}

# ---- building -------------------------------------------------------------

# configure_build DIR [cmake args...]: configures (once) and builds DIR.
configure_build() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

# build_targets DIR TARGET... [-- CMAKE ARGS...]: installs what is missing,
# configures DIR (warnings are errors) and builds only the TARGETs. The
# build's output is shown only when it fails.
build_targets() {
    local dir=$1
    shift
    local targets=() options=(-DMARLO_WERROR=ON)
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        targets+=("$1")
        shift
    done
    if [ $# -gt 0 ]; then
        shift
        options+=("$@")
    fi
    ensure_packages "${BASE_PACKAGES[@]}"
    echo "== building ${targets[*]} in $dir" >&2
    mkdir -p "$dir"
    if ! { cmake -S "$ROOT" -B "$dir" "${options[@]}" &&
        cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"; } >"$dir/build-targets.log" 2>&1; then
        tail -n 40 "$dir/build-targets.log" >&2
        echo "$SCRIPT: the build failed (all of it in $dir/build-targets.log)" >&2
        exit 1
    fi
}

# ---- the virtual display --------------------------------------------------

# The virtual display: 1024 x 768 at 96 dpi, the resolution the panel's
# layout is drawn for.
XVFB_SERVER_ARGS="-screen 0 1024x768x24 -dpi 96"

# on_virtual_display COMMAND...: runs COMMAND on a display of its own.
on_virtual_display() {
    ensure_packages xvfb xauth
    xvfb-run -a -s "$XVFB_SERVER_ARGS" "$@"
}

# run_on_virtual_display "$@": runs the calling script again, with the same
# arguments, on a display of its own (it does not come back); inside that
# second run it returns at once.
run_on_virtual_display() {
    [ -n "${MARLO_ON_VIRTUAL_DISPLAY:-}" ] && return 0
    export MARLO_ON_VIRTUAL_DISPLAY=1
    ensure_packages xvfb xauth
    exec xvfb-run -a -s "$XVFB_SERVER_ARGS" "$0" "$@"
}

# ---- the panel and the kit as the scripts drive them -----------------------

# shellcheck disable=SC2034 # for the scripts that source this file
PANEL_TITLE='MARLO + DORVEX demo control panel'
# shellcheck disable=SC2034
KIT_TITLE='MARLO virtual kit'

# panel_point X Y: a point of the panel's client area, given in its 96-dpi
# layout, in the window's pixels (QT_SCALE_FACTOR scales both alike).
panel_point() {
    awk -v f="${QT_SCALE_FACTOR:-1}" -v x="$1" -v y="$2" \
        'BEGIN { printf "%d %d\n", x * f + 0.5, y * f + 0.5 }'
}

# connect_button_position: the centre of Connect (168,16, 57 x 22).
connect_button_position() {
    panel_point 196 27
}

# wait_for_window TITLE PID: prints the id of the window titled TITLE once it
# shows; fails at once if PID ends first, after 20 s otherwise.
wait_for_window() {
    local title=$1 pid=$2 wid _
    for _ in $(seq 200); do
        wid=$(xdotool search --onlyvisible --name "^${title//+/\\+}\$" 2>/dev/null | head -n 1)
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# panel_connect WID ADDRESS: types ADDRESS into the panel's address field and
# presses Connect. The field has the focus when the window opens, its text
# selected, so typing replaces it.
panel_connect() {
    local wid=$1 address=$2
    xdotool windowfocus --sync "$wid"
    xdotool type --delay 30 "$address"
    # shellcheck disable=SC2046 # X and Y as two words
    xdotool mousemove --window "$wid" $(connect_button_position) click 1
}

# free_loopback_address: a loopback address 127.0.0.100 to 127.0.0.250 on
# which nothing holds UDP port 2345 (nor on every address at once), so the
# scripts' own kit is the one the panel reaches.
free_loopback_address() {
    local n hex _
    for _ in $(seq 50); do
        n=$((100 + RANDOM % 151))
        printf -v hex '%02X00007F:0929' "$n" # /proc/net/udp spelling of 127.0.0.n:2345
        if ! grep -qE "^ *[0-9]+: ($hex|00000000:0929) " /proc/net/udp &&
            ! grep -qE "^ *[0-9]+: 0{32}:0929 " /proc/net/udp6 2>/dev/null; then
            echo "127.0.0.$n"
            return 0
        fi
    done
    echo "$SCRIPT: no free loopback address for the virtual kit" >&2
    return 1
}

# start_headless_kit LOG MARLO-SIM ARGS...: starts BUILD_DIR's headless kit on
# a free loopback address, its output in LOG; sets KIT_PID and KIT_ADDRESS.
# Another address is tried if one is taken between the check and the bind.
start_headless_kit() {
    local log=$1 _
    shift
    for _ in 1 2 3; do
        KIT_ADDRESS=$(free_loopback_address) || return 1
        "$BUILD_DIR/src/sim/marlo-sim" --headless --bind "$KIT_ADDRESS:2345" "$@" >"$log" 2>&1 &
        KIT_PID=$!
        if wait_for_kit "$log"; then
            return 0
        fi
        kill "$KIT_PID" 2>/dev/null || true
        grep -q "cannot bind" "$log" || break
    done
    echo "$SCRIPT: the virtual kit did not start: $(tail -n 1 "$log")" >&2
    return 1
}

# wait_for_kit LOG: waits up to 5 s for the kit with KIT_PID to say it listens.
wait_for_kit() {
    local _
    for _ in $(seq 50); do
        grep -q "^listening on" "$1" && return 0
        kill -0 "$KIT_PID" 2>/dev/null || { wait "$KIT_PID" 2>/dev/null; return 1; }
        sleep 0.1
    done
    return 1
}

# import_png OUT IMPORT-ARGS...: photographs with ImageMagick's import into a
# temporary file beside OUT and moves it into place, so a failure leaves no
# file at OUT. Bounded: import waits for a mouse click when its window is gone.
import_png() {
    local out=$1
    shift
    if ! timeout 20 import "$@" "png:$out.tmp" || [ ! -s "$out.tmp" ]; then
        rm -f -- "$out.tmp"
        echo "$SCRIPT: could not write $out" >&2
        return 1
    fi
    mv -f -- "$out.tmp" "$out"
}

# ---- clean Debian 12 roots -------------------------------------------------

# make_clean_root DIR: a clean Debian 12 root in DIR (new or empty), made by
# mmdebstrap --variant=apt from this machine's own apt sources and its Acquire
# settings (a proxy, a mirror's validity), with its resolver, hosts file and
# local certificate authorities. Needs root.
make_clean_root() {
    local dir=$1 f sources=() aptopts=()
    ensure_packages mmdebstrap
    [ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sources+=("$f")
    done
    [ ${#sources[@]} -gt 0 ] || { echo "$SCRIPT: this machine has no apt sources" >&2; return 1; }
    for f in /etc/apt/apt.conf.d/*; do
        [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && aptopts+=(--aptopt="$f")
    done
    mmdebstrap --quiet --variant=apt --mode=root "${aptopts[@]}" bookworm "$dir" "${sources[@]}"
    # A machine's own files that a chroot lacks: its resolver, and its hosts
    # file (localhost; the installer writes it, no package ships it).
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
    cp -L /etc/hosts "$dir/etc/hosts"
    # The machine's own certificate authorities, which HTTPS (npm's registry)
    # needs behind an inspecting proxy; the root's ca-certificates takes them
    # in when it is installed.
    if [ -d /usr/local/share/ca-certificates ]; then
        mkdir -p "$dir/usr/local/share/ca-certificates"
        cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
    fi
}

# in_root DIR SCRIPT: the shell SCRIPT (one string) run inside the root DIR
# with a clean environment (CI kept), /proc, /dev (with /dev/shm) and /sys
# bound in a mount namespace that ends with it, so nothing stays mounted.
in_root() {
    unshare --mount --propagation private -- bash -euc '
        root=$1
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI-}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -euc "$2"' \
        in_root "$1" "$2"
}

# remove_root DIR: DIR removed, never crossing into anything mounted below it
# (should a bind have outlived its namespace).
remove_root() {
    rm -rf --one-file-system -- "$1"
}
