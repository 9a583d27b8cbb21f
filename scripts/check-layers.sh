#!/usr/bin/env bash
# Every #include between the project's folders must point to a lower layer, so the folders form
# an acyclic stack: platform < protocol < crypto < transfer < scratch, options, res < session
# < console, ui < main. Tests, fuzzers and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=(
    [platform]=0 [protocol]=1 [crypto]=2 [transfer]=3 [scratch]=4 [options]=4 [res]=4
    [session]=5 [console]=6 [ui]=6 [main]=7
)
bad=0
for file in $(git ls-files '*.h' '*.cpp'); do
    from=${file%%/*}
    [ -n "${rank[$from]+x}" ] || continue
    while read -r included; do
        to=${included%%/*}
        [ "$to" = "$from" ] && continue
        if [ -z "${rank[$to]+x}" ]; then
            echo "$file includes $included: not a layer folder"
            bad=1
        elif [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
            echo "$file includes $included: $to is not below $from"
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
for folder in $(git ls-files '*.h' '*.cpp' | cut -d/ -f1 | sort -u); do
    case $folder in tests | fuzz | bench) ;; *)
        [ -n "${rank[$folder]+x}" ] || { echo "$folder/ is in no layer"; bad=1; } ;;
    esac
done
[ "$bad" -eq 0 ] && echo "Layers: every include points downward."
exit "$bad"
