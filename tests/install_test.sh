#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks every installed file with the tool
# that reads it: the program, man page, bash completion and, with the window, the desktop
# entry, icons and AppStream file. Usage: install_test.sh BUILD_DIR ON|OFF (the window built).
set -euo pipefail
build=$1
gui=$2
id=org.kestrovan.Kestrovan
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
need() {
    [ -e "$prefix/$1" ] || fail "not installed: $1"
}
for tool in man desktop-file-validate appstreamcli file; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh" >&2; exit 1; }
done
[ -r /usr/share/bash-completion/bash_completion ] ||
    { echo "missing bash-completion: run scripts/deps.sh" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

need bin/kestrovan
version=$("$prefix/bin/kestrovan" --version) || fail "kestrovan --version failed"
[ "$version" = "kestrovan 1.0
sealed with libsodium $(pkg-config --modversion libsodium) and OpenSSL $(pkg-config --modversion libcrypto)" ] ||
    fail "kestrovan --version printed: $version"
# The options are the first words of the help lines that begin with one ("-h, --help" gives
# --help), without their values ("/port:N" gives /port:).
options=$("$prefix/bin/kestrovan" --help | awk '/^ +[-\/]/ {
        for (i = 1; i <= NF; i++) {
            if ($i ~ /^(\/|--)/) print $i
            if ($i !~ /,$/) break
        }
    }' | sed -E 's/,$//; s/^(\/[a-z]+:).*/\1/' | sort -u)
[ -n "$options" ] || fail "no options found in --help"

# The man page: compressed as Debian's are (best compression, no name or time in the header),
# formats without a warning and names every option of --help.
man=share/man/man1/kestrovan.1.gz
need "$man"
if [ -e "$prefix/$man" ]; then
    header=$(file -b "$prefix/$man")
    [[ $header == *"max compression"* && $header != *was* && $header != *"last modified"* ]] ||
        fail "man page not compressed with gzip -9n: $header"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$prefix/$man" 2>"$prefix/man.err") ||
        fail "man -l failed"
    [ -s "$prefix/man.err" ] && fail "man warnings: $(cat "$prefix/man.err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
        grep -qx "$section" <<<"$text" || fail "man page without $section"
    done
    for option in $options; do
        grep -qF -- "$option" <<<"$text" || fail "man page does not name $option"
    done
fi

# The licence, where Debian looks for it.
copyright=share/doc/kestrovan/copyright
need "$copyright"
if [ -e "$prefix/$copyright" ]; then
    grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        "$prefix/$copyright" || fail "copyright file is not in the machine-readable format"
    grep -qx "License: Expat" "$prefix/$copyright" || fail "copyright file names no MIT licence"
fi

# The completion: offers every option of --help and completes a value after the colon, a file
# name with a space escaped as the shell needs it.
completion=share/bash-completion/completions/kestrovan
need "$completion"
if [ -e "$prefix/$completion" ]; then
    names=$(mktemp -d)
    touch "$names/my file.txt"
    words=$(cd "$names" && bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        compopt() { :; }
        # complete_line LINE WORD... with the words as readline splits them, colons apart
        complete_line() {
            COMP_LINE=$1 COMP_POINT=${#1}
            shift
            COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
            _kestrovan
            printf "%s\n" "${COMPREPLY[@]}"
        }
        complete_line "kestrovan " kestrovan ""
        echo ---
        complete_line "kestrovan /rate:f" kestrovan /rate : f
        echo ---
        complete_line "kestrovan /file:m" kestrovan /file : m
        echo ---
        complete_line "kestrovan /file:my\\ f" kestrovan /file : "my\\ f"
    ' _ "$prefix/$completion") || fail "completion script failed"
    rm -r "$names"
    for option in $options; do
        grep -qxF -- "$option" <<<"${words%%---*}" || fail "completion does not offer $option"
    done
    # The answers after the first, one a part.
    answer() { awk -v n="$1" '/^---$/ { part++; next } part == n' <<<"$words"; }
    [ "$(answer 1)" = full ] || fail "completion of /rate:f gave: $(answer 1)"
    for part in 2 3; do
        [ "$(answer $part)" = 'my\ file.txt' ] ||
            fail "completion of a /file: name with a space gave: $(answer $part)"
    done
fi

if [ "$gui" = ON ]; then
    desktop=share/applications/$id.desktop
    need "$desktop"
    if [ -e "$prefix/$desktop" ]; then
        desktop-file-validate "$prefix/$desktop" || fail "desktop-file-validate: $desktop"
        grep -qx "Icon=$id" "$prefix/$desktop" || fail "desktop entry names another icon"
        # A file opened with the program is handed to it.
        grep -qx "Exec=kestrovan %f" "$prefix/$desktop" || fail "desktop entry takes no file"
        exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$prefix/$desktop")
        [ -x "$prefix/bin/$exec" ] || fail "desktop entry runs $exec, which is not installed"
    fi
    # The program finds its window program where it was installed and becomes it.
    need libexec/kestrovan/kestrovan-window
    work=$(mktemp -d)
    (cd "$work" && exec env QT_QPA_PLATFORM=offscreen "$prefix/bin/kestrovan" >/dev/null 2>&1) &
    pid=$!
    for _ in $(seq 100); do
        [ "$(readlink "/proc/$pid/exe")" = "$prefix/libexec/kestrovan/kestrovan-window" ] && break
        sleep 0.1
    done
    [ "$(readlink "/proc/$pid/exe")" = "$prefix/libexec/kestrovan/kestrovan-window" ] ||
        fail "the installed kestrovan did not start its window program"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$work"
    metainfo=share/metainfo/$id.metainfo.xml
    need "$metainfo"
    if [ -e "$prefix/$metainfo" ]; then
        appstreamcli validate --no-net "$prefix/$metainfo" >/dev/null ||
            fail "appstreamcli validate: $(appstreamcli validate --no-net "$prefix/$metainfo")"
        grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/$metainfo" ||
            fail "AppStream file launches another desktop entry"
        grep -qF "<project_license>MIT</project_license>" "$prefix/$metainfo" ||
            fail "AppStream file names no project licence"
    fi
    for size in 16 22 24 32 48 64 128 256; do
        icon=share/icons/hicolor/${size}x${size}/apps/$id.png
        need "$icon"
        [ -e "$prefix/$icon" ] && ! file "$prefix/$icon" | grep -q "PNG image data, $size x $size," &&
            fail "$icon is not a $size x $size PNG: $(file -b "$prefix/$icon")"
    done
    svg=share/icons/hicolor/scalable/apps/$id.svg
    need "$svg"
    [ -e "$prefix/$svg" ] && ! file "$prefix/$svg" | grep -q "SVG" && fail "$svg is not SVG"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "installed files all found and accepted"
