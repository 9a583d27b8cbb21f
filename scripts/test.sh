#!/usr/bin/env bash
# Builds and runs every test: a plain build and its Debian package, AddressSanitizer+UBSan,
# ThreadSanitizer, and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check-layers.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

run_suite() {
    local dir=$1
    shift
    echo "=== $dir ==="
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" -LE process &&
        ctest --output-on-failure -j6 -L process)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The Debian package of the plain build, with the dependencies of the libraries it links.
echo "=== package ==="
rm -f build/kestrovan_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(echo build/kestrovan_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -f "$deb" Depends | grep -q libqt6core6 || { echo "$deb: no Qt dependency" >&2; exit 1; }
# all of the listing read: grep -q would end dpkg-deb with a broken pipe
dpkg-deb -c "$deb" | grep ' \./usr/bin/kestrovan$' >/dev/null ||
    { echo "$deb: no program" >&2; exit 1; }
dpkg-deb -c "$deb" | grep ' \./usr/libexec/kestrovan/kestrovan-window$' >/dev/null ||
    { echo "$deb: no window program" >&2; exit 1; }

run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=address -DKV_BENCH=OFF
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=thread -DKV_BENCH=OFF

echo "=== fuzzers ==="
fuzzers=(fuzz_datagram fuzz_resume fuzz_tcp_stream fuzz_manifest fuzz_sealed)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_FUZZ=ON -DKV_GUI=OFF -DKV_BENCH=OFF >/dev/null
ninja -C build-fuzz "${fuzzers[@]}"
for fuzzer in "${fuzzers[@]}"; do
    echo "--- $fuzzer ---"
    corpus=$(mktemp -d)
    # New inputs go to a scratch corpus; the seeds kept in the repository are only read.
    build-fuzz/fuzz/"$fuzzer" -max_total_time="${KV_FUZZ_SECONDS:-30}" -timeout=10 "$corpus" \
        "fuzz/corpus/${fuzzer#fuzz_}" 2>&1 |
        tail -n 1
    rm -rf "$corpus"
done
echo "All suites passed."
