#!/usr/bin/env bash
# A Debian unstable (sid) root for the CPythons this machine's Debian does not
# have (3.14, 3.15): their packages need a newer C library than the host's,
# so they run in a root of their own, made with debootstrap.
#
#   scripts/unstable-root.sh setup          makes the root, or finishes it
#   scripts/unstable-root.sh run CMD [ARG]  runs CMD in it, from the same folder
#   scripts/unstable-root.sh path           prints where it is
#
# The root is $ZZ_UNSTABLE_ROOT, by default build/unstable-root of this
# checkout, so a fresh clone makes its own.  Each step of the set-up leaves a
# mark in the root once it is complete; a root whose first step never
# finished (a killed run) is removed and made again, and the later steps are
# simply done again (apt and dpkg pick up where they stopped).
#
# `run` shows the command the checkout and /tmp at the paths they have here,
# with /proc, /dev (its pseudo-terminals and /dev/shm included) and the local
# folders the pip configuration names.  Every mount is made in a mount
# namespace of the run's own, so none outlives it nor is seen by any other
# process, however the run ends; the trap unmounts them in the ordinary case.
# Needs root.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd -P)
root=$(realpath -m "${ZZ_UNSTABLE_ROOT:-$here/build/unstable-root}")
self=$here/scripts/unstable-root.sh
suite=sid
packages=(python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ cmake make git ca-certificates
          postgresql tzdata)
# The marks of the steps done.  Inside the root the first is at /, and `run`
# then runs the command as it is.
inside_mark=/.zz-bootstrapped
bootstrapped=$root$inside_mark
installed=$root/.zz-installed
apt_options=(-o Acquire::Check-Valid-Until=false -o Dpkg::Use-Pty=0)

say() { echo "unstable-root: $*" >&2; }

# The Debian mirror that the machine's own apt sources name for its release.
mirror() {
    if [ -n "${ZZ_UNSTABLE_MIRROR:-}" ]; then echo "$ZZ_UNSTABLE_MIRROR"; return; fi
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    local files=()
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && files+=("$f"); done
    [ "${#files[@]}" -gt 0 ] || { say "no apt sources on this machine"; return 1; }
    # One-line entries ("deb [options] URI suite components") and deb822
    # stanzas alike; the first that serves the release itself, with main.
    awk -v codename="$codename" '
        function flush() {
            if (enabled && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " codename " ") && (" " components " ") ~ / main /)
                { split(uris, u, " "); print u[1]; found = 1; exit }
            types = uris = suites = components = ""; enabled = 1
        }
        BEGIN { enabled = 1 }
        FNR == 1 { flush() }
        FILENAME ~ /\.list$/ {
            sub(/#.*/, ""); if ($1 != "deb") next
            i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
            if ($(i + 1) == codename && (comps " ") ~ / main /) { print $i; found = 1; exit }
            next
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
            if (key == "types") types = $0; else if (key == "uris") uris = $0
            else if (key == "suites") suites = $0; else if (key == "components") components = $0
            else if (key == "enabled") enabled = (tolower($0) != "no")
        }
        END { if (!found) flush(); if (!found) exit 1 }
    ' "${files[@]}" || { say "no Debian mirror for '$codename' with main in the apt sources"; return 1; }
}

# Local folders (a path or a file: URL) that the pip configuration reads:
# find-links folders, and indexes with the folder above them, where an
# index's pages usually point.
pip_paths() {
    {
        for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf"; do
            # A value may go on over indented lines.
            [ -f "$f" ] && awk '
                /^[ \t]*[#;]/ { next }
                /^[^ \t]/ { key = $0; sub(/[ \t]*=.*/, "", key); on = (key ~ /^(find-links|index-url|extra-index-url)$/) }
                on { line = $0; sub(/^[^ \t=]*[ \t]*=/, "", line); n = split(line, items, /[ \t]+/)
                     for (i = 1; i <= n; i++) if (items[i] != "") print key, items[i] }' "$f"
        done
        for item in ${PIP_FIND_LINKS:-}; do echo "find-links $item"; done
        for item in ${PIP_INDEX_URL:-} ${PIP_EXTRA_INDEX_URL:-}; do echo "index-url $item"; done
    } | while read -r key item; do
        item=${item#file://}
        case $item in /*) ;; *) continue ;; esac
        case $key in *index-url) item=$(dirname "$item") ;; esac
        [ -d "$item" ] && [ "$item" != / ] && echo "$item"
    done | sort -u
}

# Nothing may be mounted below the root when it is removed: rm would follow.
mounted_below() {
    awk -v r="$1/" '{ gsub(/\\040/, " ", $5); if (index($5 "/", r) == 1) { print $5; found = 1 } } END { exit !found }' \
        /proc/self/mountinfo
}

# The host's CA bundle, pip configuration and name service, so that pip and
# apt reach what they reach here.  Written beside and renamed, for runs
# already going on.
copy_config() {
    put() {  # put SRC DEST-IN-ROOT
        mkdir -p "$root$(dirname "$2")"
        cp -L "$1" "$root$2.zz-new" && mv -f "$root$2.zz-new" "$root$2"
    }
    [ -f /etc/resolv.conf ] && put /etc/resolv.conf /etc/resolv.conf
    [ -f /etc/hosts ] && put /etc/hosts /etc/hosts
    [ -f /etc/ssl/certs/ca-certificates.crt ] && put /etc/ssl/certs/ca-certificates.crt /etc/ssl/certs/ca-certificates.crt
    [ -f /etc/pip.conf ] && put /etc/pip.conf /etc/pip.conf
    if [ -d /etc/xdg/pip ]; then
        for f in /etc/xdg/pip/*; do [ -f "$f" ] && put "$f" "$f"; done
    fi
    for f in "$HOME"/.config/pip/* "$HOME"/.pip/*; do [ -f "$f" ] && put "$f" "/root${f#"$HOME"}"; done
    return 0
}

# mounts ROOT-RELATIVE...: binds the host's folders of the same paths.
bind() {
    local path
    for path; do
        mkdir -p "$root$path"
        mount --rbind "$path" "$root$path"
    done
}

# Steps that need the root's /proc and /dev run here, in a mount namespace
# of their own; `setup` and `run` call it through unshare.
in_namespace() {
    local what=$1; shift
    mounts=()
    trap 'for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -R "${mounts[i]}" 2>/dev/null || umount -lR "${mounts[i]}" 2>/dev/null || true; done' EXIT
    case $what in
        bootstrap)
            # debootstrap mounts /proc and /sys in the target itself.
            debootstrap --variant=minbase "$suite" "$root" "$1"
            ;;
        install)
            bind /proc /dev; mounts+=("$root/proc" "$root/dev")
            # dpkg first finishes what a killed run left half-configured.
            chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C \
                sh -ec 'dpkg --configure -a
                        apt-get "$@" -q update
                        apt-get "$@" -q -y --no-install-recommends install '"${packages[*]}"'
                        apt-get clean' \
                sh "${apt_options[@]}"
            ;;
        run)
            local cwd=$1; shift
            case $cwd/ in "$here"/*|/tmp/*) ;; *) say "run from the checkout or /tmp, not $cwd"; return 2 ;; esac
            bind /proc /dev /tmp; mounts+=("$root/proc" "$root/dev" "$root/tmp")
            case $here/ in /tmp/*) ;; *) bind "$here"; mounts+=("$root$here") ;; esac
            local path
            while read -r path; do
                case $path/ in /tmp/*|"$here"/*) continue ;; esac
                bind "$path"; mount -o remount,bind,ro "$root$path"; mounts+=("$root$path")
            done < <(pip_paths)
            local status=0
            chroot "$root" /usr/bin/env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
                sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" || status=$?
            return "$status"
            ;;
    esac
}

setup() {
    if [ -f "$bootstrapped" ] && [ "$(cat "$installed" 2>/dev/null)" = "${packages[*]}" ]; then
        copy_config
        return 0
    fi
    [ "$(id -u)" = 0 ] || { say "making the root needs root"; return 1; }
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    flock 9  # one set-up at a time; the others wait and find it done
    if [ ! -f "$bootstrapped" ]; then
        if [ -e "$root" ]; then
            if mounted_below "$root" >&2; then say "still mounted below $root: not removing it"; return 1; fi
            say "removing a half-made root"
            rm -rf --one-file-system "$root"
        fi
        if ! command -v debootstrap >/dev/null; then
            apt-get update -q
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
        fi
        local uri
        uri=$(mirror)
        say "debootstrap $suite from $uri into $root (some minutes)"
        unshare --mount --propagation private -- "$self" __namespace bootstrap "$uri"
        touch "$bootstrapped"
    fi
    if [ "$(cat "$installed" 2>/dev/null)" != "${packages[*]}" ]; then
        say "installing ${packages[*]}"
        rm -f "$installed"
        copy_config
        printf 'Acquire::Check-Valid-Until "false";\n' >"$root/etc/apt/apt.conf.d/99zz-valid-until"
        # No service starts in the root, and PostgreSQL makes no cluster of
        # its own: the tests make theirs.
        printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
        chmod +x "$root/usr/sbin/policy-rc.d"
        mkdir -p "$root/etc/postgresql-common"
        echo "create_main_cluster = false" >"$root/etc/postgresql-common/createcluster.conf"
        unshare --mount --propagation private -- "$self" __namespace install
        echo "${packages[*]}" >"$installed"
    fi
    copy_config
    exec 9>&-
}

case ${1:-} in
    setup) setup ;;
    path) echo "$root" ;;
    run)
        shift
        [ "$#" -gt 0 ] || { say "run: no command"; exit 2; }
        if [ -e "$inside_mark" ]; then exec "$@"; fi
        setup >&2  # what the command prints is all its own (callers read it)
        exec unshare --mount --propagation private -- "$self" __namespace run "$PWD" "$@"
        ;;
    __namespace) shift; in_namespace "$@" ;;
    *) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2 ;;
esac
