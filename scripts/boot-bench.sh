#!/bin/sh
# The boot's figures beside those of the tree before the recording was made compact (commit
# 5808942), measured in one run: whole-process wall time (median of RUNS, the two trees
# alternating) and peak RSS of a host and an emulated boot of the default platform, and the
# cost of one simulated register read in a poll on each engine (the IPC mailbox command that
# times out: a million status reads, less the default boot, per read).
# Usage: scripts/boot-bench.sh [RUNS]   (from the top of the tree, after the release build)
set -eu
RUNS=${1:-7}
BASE=5808942
NEW=build/release/tools/socsim/socsim
PRE=build/pre-issue
OLD=$PRE/build/release/tools/socsim/socsim
POLL=platforms/long/ipc-mailbox-one-command-times-out.toml

if [ ! -x "$OLD" ]; then
    echo "building the tree of $BASE in $PRE (once)"
    rm -rf "$PRE" && mkdir -p "$PRE"
    git archive "$BASE" | tar -x -C "$PRE"
    (cd "$PRE" && cmake --preset release >/dev/null && cmake --build --preset release --target socsim image >/dev/null)
fi
for b in "$NEW" "$OLD"; do
    [ -x "$b" ] || { echo "boot-bench: $b is missing (make build-release)" >&2; exit 2; }
done

# One measurement: "seconds kilobytes" of a whole run (wall time, peak RSS of the process).
measure() {
    python3 -c '
import os, subprocess, sys, time
start = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(p.pid, 0)
print("%.6f %d" % (time.perf_counter() - start, usage.ru_maxrss))' "$@"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# figure NAME ARGS...: medians of time and RSS for both trees, alternating.
figure() {
    name=$1
    shift
    : >/tmp/boot-bench-new.$$
    : >/tmp/boot-bench-old.$$
    i=0
    while [ $i -lt "$RUNS" ]; do
        measure "$NEW" --quiet "$@" >>/tmp/boot-bench-new.$$
        measure "$OLD" "$@" >>/tmp/boot-bench-old.$$
        i=$((i + 1))
    done
    nt=$(cut -d' ' -f1 /tmp/boot-bench-new.$$ | median)
    nm=$(cut -d' ' -f2 /tmp/boot-bench-new.$$ | median)
    ot=$(cut -d' ' -f1 /tmp/boot-bench-old.$$ | median)
    om=$(cut -d' ' -f2 /tmp/boot-bench-old.$$ | median)
    eval "${name}_new=$nt ${name}_old=$ot"
    awk -v n="$name" -v nt="$nt" -v nm="$nm" -v ot="$ot" -v om="$om" 'BEGIN {
        printf "  %-16s %8.1f ms %7.1f MiB   before: %8.1f ms %7.1f MiB\n", n, nt * 1000, nm / 1024, ot * 1000, om / 1024 }'
}

echo "Boot of the default platform, whole process, median of $RUNS (target: host at most 15 ms and 20 MiB, emulated at most 1.2 times the host)"
figure host
figure emulated --engine emulated
awk -v h="$host_new" -v e="$emulated_new" -v ho="$host_old" -v eo="$emulated_old" 'BEGIN {
    if (h > 0 && ho > 0) printf "  emulated / host   %8.2f             before: %8.2f\n", e / h, eo / ho }'
echo "A register read in a poll (the mailbox wait: $POLL less the default boot, per read; target: host at most 15 ns, emulated at most 100 ns)"
figure host_poll "$POLL"
figure emulated_poll --engine emulated "$POLL"
reads=1048576
awk -v r="$reads" -v hp="$host_poll_new" -v h="$host_new" -v ep="$emulated_poll_new" -v e="$emulated_new" \
    -v hpo="$host_poll_old" -v ho="$host_old" -v epo="$emulated_poll_old" -v eo="$emulated_old" 'BEGIN {
    f = 1e9 / r
    printf "  host             %8.0f ns/read    before: %8.0f ns/read\n", (hp - h) * f, (hpo - ho) * f
    printf "  emulated         %8.0f ns/read    before: %8.0f ns/read\n", (ep - e) * f, (epo - eo) * f }'
rm -f /tmp/boot-bench-new.$$ /tmp/boot-bench-old.$$
