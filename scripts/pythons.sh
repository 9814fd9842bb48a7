#!/usr/bin/env bash
# Prints one interpreter per supported CPython minor version found on this
# machine (on PATH or under pyenv), the first line being the default one.
# 3.14 and 3.15, where the machine has neither, come from the unstable root
# (scripts/unstable-root.sh): the line is then a script of scripts/unstable
# that runs the root's interpreter.
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
for version in 3.11 3.12 3.13 3.14 3.15; do
    found=
    for candidate in "$(command -v "python$version" 2>/dev/null)" /root/.pyenv/versions/"$version".*/bin/"python$version"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import venv' >/dev/null 2>&1; then
            found=$candidate
            break
        fi
    done
    case $version in 3.14|3.15) [ -n "$found" ] || found=$here/unstable/python$version ;; esac
    [ -z "$found" ] || echo "$found"
done
