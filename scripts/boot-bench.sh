#!/bin/sh
# The boot's figures beside those of the tree before the recording was made compact (commit
# 5808942), measured in one run: whole-process wall time (median of RUNS, the two trees
# alternating) and peak RSS of a host and an emulated boot of the default platform, and the
# cost of one simulated register read in a poll on each engine (the IPC mailbox command that
# times out: a million status reads, less the default boot, per read); then the image with each
# MTRR planner: its size, the notification's instructions and the runs' peak stack.
# Each platform file is the one of its own tree (the tree before reads no `base`). A "before"
# that fails is shown as such, not as a figure. BEFORE=path/to/socsim compares with another
# build instead (e.g. a copy of the binary before a change), on this tree's platform files.
# BENCH_LONG=1 adds one run of each long board (absent sideband bridge, stuck message engine)
# on both engines of this tree, against their targets (8 s host, 60 s emulated).
# Usage: scripts/boot-bench.sh [RUNS]   (from the top of the tree, after the release build)
set -eu
RUNS=${1:-7}
BASE=5808942
NEW=build/release/tools/socsim/socsim
PRE=build/pre-issue
OLD=${BEFORE:-$PRE/build/release/tools/socsim/socsim}
OLD_PLATFORMS=$PRE/platforms
[ -n "${BEFORE:-}" ] && OLD_PLATFORMS=platforms
POLL=long/ipc-mailbox-one-command-times-out.toml

if [ -z "${BEFORE:-}" ] && [ ! -x "$OLD" ]; then
    echo "building the tree of $BASE in $PRE (once)"
    rm -rf "$PRE" && mkdir -p "$PRE"
    git archive "$BASE" | tar -x -C "$PRE"
    (cd "$PRE" && cmake --preset release >/dev/null && cmake --build --preset release --target socsim image >/dev/null)
fi
for b in "$NEW" "$OLD"; do
    [ -x "$b" ] || { echo "boot-bench: $b is missing (make build-release)" >&2; exit 2; }
done

# One measurement: "seconds kilobytes status" of a whole run (wall time, peak RSS of the
# process, its exit status).
measure() {
    python3 -c '
import os, subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
print("%.6f %d %d" % (time.perf_counter() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status)))' "$@"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# figure NAME [PLATFORM] [ARGS...]: medians of time and RSS for both trees, alternating; the
# platform file (relative to platforms/) is each tree's own.
figure() {
    name=$1
    file=${2:-}
    shift
    [ $# -gt 0 ] && shift
    newargs="" oldargs=""
    if [ -n "$file" ]; then
        newargs="platforms/$file" oldargs="$OLD_PLATFORMS/$file"
    fi
    : >/tmp/boot-bench-new.$$
    : >/tmp/boot-bench-old.$$
    i=0
    while [ $i -lt "$RUNS" ]; do
        # shellcheck disable=SC2086
        measure "$NEW" --quiet "$@" $newargs >>/tmp/boot-bench-new.$$
        # shellcheck disable=SC2086
        measure "$OLD" "$@" $oldargs >>/tmp/boot-bench-old.$$
        i=$((i + 1))
    done
    nt=$(cut -d' ' -f1 /tmp/boot-bench-new.$$ | median)
    nm=$(cut -d' ' -f2 /tmp/boot-bench-new.$$ | median)
    ot=$(cut -d' ' -f1 /tmp/boot-bench-old.$$ | median)
    om=$(cut -d' ' -f2 /tmp/boot-bench-old.$$ | median)
    ns=$(cut -d' ' -f3 /tmp/boot-bench-new.$$ | sort -u | tr '\n' ' ')
    os=$(cut -d' ' -f3 /tmp/boot-bench-old.$$ | sort -u | tr '\n' ' ')
    [ "$ns" = "0 " ] || { echo "boot-bench: $NEW $* $newargs exits with status $ns" >&2; exit 1; }
    [ "$os" = "0 " ] || ot=failed
    eval "${name}_new=$nt ${name}_old=$ot"
    awk -v n="$name" -v nt="$nt" -v nm="$nm" -v ot="$ot" -v om="$om" 'BEGIN {
        if (ot == "failed")
            printf "  %-16s %8.1f ms %7.1f MiB   before: fails\n", n, nt * 1000, nm / 1024
        else
            printf "  %-16s %8.1f ms %7.1f MiB   before: %8.1f ms %7.1f MiB\n", n, nt * 1000, nm / 1024, ot * 1000, om / 1024 }'
}

echo "Boot of the default platform, whole process, median of $RUNS (target: host at most 15 ms and 20 MiB, emulated at most 1.2 times the host)"
echo "  before: ${BEFORE:-the tree of $BASE}"
figure host ""
figure emulated "" --engine emulated
awk -v h="$host_new" -v e="$emulated_new" -v ho="$host_old" -v eo="$emulated_old" 'BEGIN {
    if (ho == "failed" || eo == "failed")
        printf "  emulated / host   %8.2f             before: fails\n", e / h
    else
        printf "  emulated / host   %8.2f             before: %8.2f\n", e / h, eo / ho }'
echo "A register read in a poll (the mailbox wait: platforms/$POLL less the default boot, per read; target: host at most 15 ns, emulated at most 100 ns)"
figure host_poll "$POLL"
figure emulated_poll "$POLL" --engine emulated
reads=1048576
awk -v r="$reads" -v hp="$host_poll_new" -v h="$host_new" -v ep="$emulated_poll_new" -v e="$emulated_new" \
    -v hpo="$host_poll_old" -v ho="$host_old" -v epo="$emulated_poll_old" -v eo="$emulated_old" 'BEGIN {
    f = 1e9 / r
    if (hpo == "failed" || ho == "failed") printf "  host             %8.0f ns/read    before: fails\n", (hp - h) * f
    else printf "  host             %8.0f ns/read    before: %8.0f ns/read\n", (hp - h) * f, (hpo - ho) * f
    if (epo == "failed" || eo == "failed") printf "  emulated         %8.0f ns/read    before: fails\n", (ep - e) * f
    else printf "  emulated         %8.0f ns/read    before: %8.0f ns/read\n", (ep - e) * f, (epo - eo) * f }'
# The image with each planner: the file's size, and the notification's instructions and the
# largest peak stack of the runs on the default platform under the emulator, beside those of the
# tree before (its image, and the same built once more with the exact planner in $PRE/build/exact).
PRE_IMAGE=$PRE/build/release/image/SocInitPeim.efi
PRE_EXACT=$PRE/build/exact/image/SocInitPeim.efi
if [ -f "$PRE/CMakeLists.txt" ] && [ ! -f "$PRE_EXACT" ]; then
    echo "building the tree of $BASE with the exact planner in $PRE/build/exact (once)"
    (cd "$PRE" && cmake -S . -B build/exact -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMTRR_PLANNER=exact >/dev/null && cmake --build build/exact --target image >/dev/null)
fi
# image_figures REPORT: "instructions stack" of the notification and the runs' largest peak stack.
image_figures() {
    if runs=$(printf '%s\n' "$1" | "$(dirname "$0")/run-figures.sh"); then
        printf '%s\n' "$runs" | tail -n 1
    else
        echo "- -"
    fi
}
echo "The image on the default platform (target: at most 12 KiB with either planner; a notification of at most 45 000 instructions greedy, 100 000 exact; no run above a 6 KiB stack)"
for planner in greedy exact; do
    image=build/release/image/planners/SocInitPeim-$planner.efi
    old_image=$PRE_IMAGE
    [ "$planner" = exact ] && old_image=$PRE_EXACT
    [ -f "$image" ] || { echo "boot-bench: $image is missing (make image)" >&2; exit 2; }
    set -- $(image_figures "$("$NEW" --quiet --image "$image")")
    now="$(stat -c %s "$image") $1 $2"
    before="- - -"
    if [ -f "$old_image" ]; then
        set -- $(image_figures "$(SOCSIM_IMAGE=$old_image "$OLD" --engine emulated 2>/dev/null)")
        before="$(stat -c %s "$old_image") $1 $2"
    fi
    echo "$planner $now $before" | awk '{
        printf "  %-7s %6s bytes %7s instructions %5s bytes stack   before: %6s bytes %7s instructions %5s bytes stack\n", $1, $2, $3, $4, $5, $6, $7 }'
done

if [ -n "${BENCH_LONG:-}" ]; then
    echo "The long boards, one run each (target: host at most 8 s, emulated at most 60 s)"
    for board in absent-sideband-bridge stuck-message-engine; do
        for engine in host emulated; do
            measure "$NEW" --quiet --engine $engine "platforms/long/$board.toml" |
                awk -v b="$board" -v e="$engine" '{
                    printf "  %-24s %-9s %7.1f s %7.1f MiB%s\n", b, e, $1, $2 / 1024, $3 == 0 ? "" : "  (status " $3 ")" }'
        done
    done
fi
rm -f /tmp/boot-bench-new.$$ /tmp/boot-bench-old.$$
