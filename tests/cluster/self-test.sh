#!/usr/bin/env bash
# The cluster harness's own test, where `socsim sweep` is not needed: scripts/sweep-slurm.sh's
# command line and refusals, then tests/cluster/test-cluster.sh on a real one-node cluster with
# the stand-in sweep: passing when the merged table equals the local run's, failing when the
# merge loses a case or a task fails, and leaving no daemon behind, also when interrupted.
# `make test-cluster-self`; takes about a minute.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
stand_in=$here/stand-in-socsim.sh
script=$root/scripts/sweep-slurm.sh
dir=$root/build/cluster-self
failures=0
passes=0

# The pid of a pid file that still runs (not a zombie waiting to be reaped).
runs() {
  local pid state
  [[ -r $1 ]] || return 1
  pid=$(<"$1")
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
  [[ -n $state && $state != Z && $state != X ]]
}

check() {
  local name=$1 ok=$2
  if [[ $ok -eq 0 ]]; then
    passes=$((passes + 1))
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name" >&2
  fi
}

rm -rf "$dir"
mkdir -p "$dir/work dir"
# A socsim that writes its arguments, one a line, so the exact command line can be read back.
recorder=$dir/record-socsim
cat >"$recorder" <<'REC'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$RECORD_TO"
REC
chmod +x "$recorder"
# A platform file whose name would run a command if the script ever evaluated it.
# shellcheck disable=SC2016 # the name must keep its $( ) unexpanded
odd='-odd $(touch INJECTED) name.toml'
touch "$dir/work dir/$odd"

array=(SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=4 SLURM_ARRAY_TASK_MIN=0
       SLURM_ARRAY_TASK_MAX=3)
# The script run as task 2 of 4 from another folder, its arguments from the environment.
(cd "$dir/work dir" && env -i PATH="$PATH" "${array[@]}" SLURM_CPUS_PER_TASK=3 \
  SOCSIM="$recorder" RECORD_TO="$dir/argv" SWEEP_PLATFORM="$odd" SWEEP_OUTDIR="out dir" \
  "$script" >/dev/null)
expected=(sweep "./$odd" --shard 2/4 --json "out dir/shard-2.json" --quiet --jobs 3)
diff <(printf '%s\n' "${expected[@]}") "$dir/argv" >&2
check "sweep-slurm.sh runs socsim sweep with the task's shard, quoted, from any folder" $?
[[ -d "$dir/work dir/out dir" && ! -e "$dir/work dir/INJECTED" ]]
check "sweep-slurm.sh creates OUTDIR and evaluates no argument" $?
(cd "$dir/work dir" && env -i PATH="$PATH" "${array[@]}" SLURM_CPUS_PER_TASK=3 \
  SOCSIM="$recorder" RECORD_TO="$dir/argv" "$script" "$odd" out --jobs 1 --pairs >/dev/null)
expected=(sweep "./$odd" --shard 2/4 --json out/shard-2.json --quiet --jobs 1 --pairs)
diff <(printf '%s\n' "${expected[@]}") "$dir/argv" >&2
check "sweep-slurm.sh passes further options on and keeps a --jobs given" $?

# Each refusal: two settings beyond the task's array variables, the arguments (@odd stands for
# the odd platform file), and the message.
refusals=(
  "|||missing PLATFORM"
  "||@odd|missing OUTDIR"
  "||nowhere.toml out|PLATFORM 'nowhere.toml' is not a readable file"
  "||@odd out --shard 1/2|option '--shard' is set by this script"
  "||@odd out --json=x.json|option '--json=x.json' is set by this script"
  "SLURM_ARRAY_TASK_ID=||@odd out|SLURM_ARRAY_TASK_ID is not set: submit this script as a job array"
  "SLURM_ARRAY_TASK_COUNT=two||@odd out|SLURM_ARRAY_TASK_COUNT is 'two', expected a whole number"
  "SLURM_ARRAY_TASK_MIN=1|SLURM_ARRAY_TASK_MAX=4|@odd out|runs tasks 1..4 (4 of them), expected 0..3"
  "SLURM_ARRAY_TASK_MAX=6||@odd out|runs tasks 0..6 (4 of them), expected 0..3"
  "SOCSIM=$dir/work dir/$odd||@odd out|is not an executable file"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r env1 env2 arguments message <<<"$refusal"
  read -r -a argv <<<"$arguments"
  for i in "${!argv[@]}"; do [[ ${argv[i]} == @odd ]] && argv[i]=$odd; done
  overrides=(SOCSIM="$recorder")
  [[ -n $env1 ]] && overrides+=("$env1")
  [[ -n $env2 ]] && overrides+=("$env2")
  output=$(cd "$dir/work dir" && env -i PATH="$PATH" "${array[@]}" RECORD_TO="$dir/argv" \
    "${overrides[@]}" "$script" "${argv[@]}" 2>&1)
  status=$?
  [[ $status -eq 2 && $output == *"$message"* && $output == sweep-slurm.sh:* ]]
  check "sweep-slurm.sh refuses with status 2: $message (got $status: $output)" $?
done

# A program without the sweep command fails at once, before any daemon starts: one whose
# `sweep --help` fails, and one that prints a help of its own without the sweep's options.
helpless=$dir/helpless-socsim
printf '#!/bin/sh\necho "usage: socsim [platform] [options]"\n' >"$helpless"
chmod +x "$helpless"
for program in /bin/false "$helpless"; do
  output=$(CLUSTER_DIR=$dir/c "$here/test-cluster.sh" "$program" 2>&1)
  status=$?
  [[ $status -eq 1 && $output == *"has no sweep command"* && ! -e $dir/c ]]
  check "test-cluster.sh refuses $(basename "$program"), which has no sweep command ($status)" $?
done

# A folder the test did not make is never emptied.
mkdir -p "$dir/precious" && touch "$dir/precious/keep"
output=$(CLUSTER_DIR=$dir/precious "$here/test-cluster.sh" "$stand_in" 2>&1)
status=$?
[[ $status -eq 2 && $output == *"was not made by this test"* && -e $dir/precious/keep ]]
check "test-cluster.sh refuses a CLUSTER_DIR it did not make and leaves it ($status)" $?

# Runs the harness on the stand-in in a cluster folder; checks its status, a line of its output,
# and that no daemon of its folder is left.
cluster_case() {
  local name=$1 fault=$2 want_status=$3 want_line=$4 folder=${5:-$dir/c} output status pidfile
  local daemons=0
  output=$(STAND_IN_FAULT=$fault CLUSTER_DIR=$folder "$here/test-cluster.sh" "$stand_in" 2>&1)
  status=$?
  for pidfile in "$folder"/run/*.pid "$(cat "$folder/munge-dir")"/*.pid; do
    runs "$pidfile" && daemons=1
  done
  [[ $status -eq $want_status && $output == *"$want_line"* && $daemons -eq 0 ]]
  check "$name (status $status)" $? || true
  [[ $status -eq $want_status && $output == *"$want_line"* ]] || echo "$output" >&2
}
cluster_case "test-cluster.sh passes when the merged table equals the local run's" "" 0 \
  "PASSED: 4 shards on Slurm merged equal the local sweep"
# munged refuses a socket below a folder that not every user can pass through (a clone in /root).
private=$(mktemp -d)
cluster_case "test-cluster.sh passes in a folder below a private one" "" 0 \
  "PASSED: 4 shards on Slurm merged equal the local sweep" "$private/c"
munge_dir=$(cat "$private/c/munge-dir")
[[ $munge_dir == /tmp/socsim-munge.* && ! -e $munge_dir ]]
check "test-cluster.sh gives munged a folder in /tmp there, removed at the end" $?
rm -rf "$private"
cluster_case "test-cluster.sh fails when the merge loses a case" lose-case 1 \
  "differs from the local run's"
cluster_case "test-cluster.sh fails when a task fails, with its output" bad-task 1 \
  "with exit code 2:0"

# Interrupted while the array runs: the job is cancelled and every daemon stopped.
STAND_IN_FAULT=slow CLUSTER_DIR=$dir/c "$here/test-cluster.sh" "$stand_in" >"$dir/slow.out" 2>&1 &
harness=$!
for _ in $(seq 1 60); do
  grep -q "sbatch --array" "$dir/slow.out" && break
  sleep 1
done
sleep 3
kill -TERM "$harness"
wait "$harness"
status=$?
left=0
for pidfile in "$dir"/c/run/*.pid "$dir"/c/munge/*.pid; do
  runs "$pidfile" && left=1
done
# No task of the cancelled job is still running.
pgrep -f "stand-in-socsim.sh sweep" >/dev/null && left=1
[[ $status -eq 143 && $left -eq 0 ]]
check "test-cluster.sh stopped by a signal cancels the job and stops every daemon ($status)" $? ||
  cat "$dir/slow.out" >&2

echo "cluster harness self-test: $passes passed, $failures failed"
[[ $failures -eq 0 ]]
