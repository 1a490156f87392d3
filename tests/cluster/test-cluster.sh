#!/usr/bin/env bash
# The sweep on a real Slurm cluster: starts a one-node cluster on this machine (munged,
# slurmctld, slurmd, each private to a folder under build/ with ports chosen free), runs the sweep
# as a job array of CLUSTER_TASKS (4) shards through scripts/sweep-slurm.sh, merges the shards
# and checks the merged table is byte-equal to the same sweep run locally in one process.
#
#   tests/cluster/test-cluster.sh SOCSIM [PLATFORM [SWEEP_OPTION...]]
#
# SOCSIM is the socsim program (or a stand-in with its sweep command line); PLATFORM defaults to
# platforms/default.toml. CLUSTER_DIR (build/cluster) is the private folder, CLUSTER_TIMEOUT
# (1800) bounds the job array in seconds. Installs Debian's slurm-wlm and munge when missing;
# exits 77 (skipped) where it is neither root nor can use sudo. Every daemon it started is stopped
# by its pid file when it ends, also on failure or interrupt.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
started=$SECONDS

say() { echo "test-cluster: $*"; }
fail() {
  echo "test-cluster: FAILED: $*" >&2
  exit 1
}
usage() {
  echo "test-cluster: $*" >&2
  echo "usage: tests/cluster/test-cluster.sh SOCSIM [PLATFORM [SWEEP_OPTION...]]" >&2
  exit 2
}
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

[[ $# -ge 1 ]] || usage "missing SOCSIM, the socsim program to test"
[[ -f $1 && -x $1 ]] || usage "SOCSIM '$1' is not an executable file (build it first: make build-release)"
socsim=$(absolute "$1")
platform=${2:-$root/platforms/default.toml}
[[ -f $platform && -r $platform ]] || usage "PLATFORM '$platform' is not a readable file"
platform=$(absolute "$platform")
shift $(($# >= 2 ? 2 : 1))
sweep_options=("$@")
tasks=${CLUSTER_TASKS:-4}
[[ $tasks =~ ^[1-9][0-9]*$ ]] || usage "CLUSTER_TASKS is '$tasks', expected a count of at least 1"
timeout=${CLUSTER_TIMEOUT:-1800}
[[ $timeout =~ ^[1-9][0-9]*$ ]] || usage "CLUSTER_TIMEOUT is '$timeout', expected seconds"
dir=${CLUSTER_DIR:-$root/build/cluster}
[[ $dir == /* ]] || dir=$PWD/$dir
dir=${dir%/}
# The folder is emptied at every start, so it must be one this test made (or a new one).
stamp=$dir/.made-by-test-cluster
if [[ -e $dir && ! -e $stamp ]] && [[ ! -d $dir || -n $(ls -A "$dir") ]]; then
  usage "CLUSTER_DIR '$dir' exists and was not made by this test: name a new folder"
fi

# A socsim without the sweep command takes "sweep" for a platform file and prints its own help
# with status 0 too, so the help must also show the sweep's --shard.
help_status=0
help=$("$socsim" sweep --help 2>&1) || help_status=$?
if [[ $help_status -ne 0 || $help != *--shard* ]]; then
  fail "$socsim has no sweep command ('socsim sweep --help' exited $help_status and shows" \
    "no --shard): this tree does not build 'socsim sweep' yet (the harness itself is checked" \
    "by make test-cluster-self)"
fi

# Root runs the daemons; elsewhere sudo does, or the test is skipped.
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    say "SKIPPED: the cluster's daemons run as root, and this is neither root nor can use sudo"
    exit 77
  fi
fi

missing=()
for package in slurm-wlm munge; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
fi

# One run at a time per folder: a second would stop the first one's daemons.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock -n 9 || fail "another test-cluster run holds $dir.lock"

# munged's folder is $dir/munge, or one in /tmp (below); $dir/munge-dir names it.
munge_dir=$dir/munge
[[ -r $dir/munge-dir ]] && munge_dir=$(<"$dir/munge-dir")
pidfiles=("$dir/run/slurmd.pid" "$dir/run/slurmctld.pid" "$munge_dir/munged.pid")
names=(slurmd slurmctld munged)

# A process that runs; an exited daemon waits as a zombie until the init process reaps it.
running() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Stops the daemon of a pid file, only when that pid is still the daemon named.
stop_daemon() {
  local pidfile=$1 name=$2 pid
  [[ -r $pidfile ]] || return 0
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  running "$pid" && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name" ]] || return 0
  "${as_root[@]}" kill -TERM "$pid" 2>/dev/null || return 0
  local waited=0
  while running "$pid" && [[ $waited -lt 100 ]]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if running "$pid"; then
    "${as_root[@]}" kill -KILL "$pid" 2>/dev/null || true
    sleep 0.5
  fi
  if running "$pid"; then
    echo "test-cluster: $name (pid $pid) would not stop" >&2
    return 1
  fi
}

job=""
waiter=""
cleanup() {
  local status=$? leftover=0
  trap - EXIT INT TERM
  [[ -z $waiter ]] || kill -TERM "$waiter" 2>/dev/null || true
  if [[ -n $job ]] && [[ -e $dir/slurm.conf ]]; then
    # Tasks still running (a timeout, an interrupt) end before the daemons that run them.
    scancel --quiet "$job" 2>/dev/null || true
    local waited=0
    while [[ -n $(squeue -h -j "$job" 2>/dev/null) && $waited -lt 30 ]]; do
      sleep 1
      waited=$((waited + 1))
    done
  fi
  local i
  for i in "${!pidfiles[@]}"; do
    stop_daemon "${pidfiles[i]}" "${names[i]}" || leftover=1
  done
  if [[ $leftover -ne 0 ]]; then
    echo "test-cluster: FAILED: a daemon is still running" >&2
    [[ $status -eq 0 ]] && status=1
  elif [[ $munge_dir == /tmp/socsim-munge.* ]]; then
    "${as_root[@]}" rm -rf "$munge_dir"
  fi
  say "took $((SECONDS - started)) s"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "test-cluster: interrupted" >&2; exit 130' INT
trap 'echo "test-cluster: stopped by a signal" >&2; exit 143' TERM

# Daemons a killed earlier run left behind go before their folder does.
for i in "${!pidfiles[@]}"; do stop_daemon "${pidfiles[i]}" "${names[i]}"; done
[[ $munge_dir == /tmp/socsim-munge.* ]] && "${as_root[@]}" rm -rf "$munge_dir"
"${as_root[@]}" rm -rf "$dir"
mkdir -p "$dir"/{ctld,spool,run,log,out}
touch "$stamp"
chmod 755 "$dir"

# munged serves its socket and writes its log only in folders that root owns and every user can
# pass through, from / down. Where the tree lies below a private folder (a clone in /root, a
# mktemp folder) or one of another user's, or the socket's path would be too long for one,
# munged gets a folder of its own in /tmp.
fit_for_munged() {
  local folder=$1
  while [[ $folder != / ]]; do
    [[ $(stat -c %u "$folder") -eq 0 ]] && (($(stat -c '0%a' "$folder") & 1)) || return 1
    folder=$(dirname "$folder")
  done
}
munge_dir=$dir/munge
if ! fit_for_munged "$dir" || [[ ${#munge_dir} -gt 80 ]]; then
  munge_dir=$("${as_root[@]}" mktemp -d /tmp/socsim-munge.XXXXXX)
fi
echo "$munge_dir" >"$dir/munge-dir"
pidfiles[2]=$munge_dir/munged.pid
# munged as root takes only a folder and key of root's.
"${as_root[@]}" mkdir -p "$munge_dir"
"${as_root[@]}" chown 0:0 "$munge_dir"
"${as_root[@]}" chmod 755 "$munge_dir"
socket=$munge_dir/munge.socket

log_tails() {
  local log
  for log in "$munge_dir/munged.log" "$dir/log/slurmctld.log" "$dir/log/slurmd.log"; do
    [[ -e $log ]] || continue
    echo "--- last lines of $log" >&2
    "${as_root[@]}" tail -n 20 "$log" >&2
  done
}

# Waits up to SECONDS for a command to succeed, or fails naming what did not happen.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [[ $SECONDS -ge $deadline ]]; then
      log_tails
      fail "$what within $seconds s"
    fi
    sleep 0.5
  done
}

# A port nothing on this machine listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((10000 + RANDOM % 22000))
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    echo "$port"
    return 0
  done
  fail "no free port found"
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [[ $slurmd_port == "$ctld_port" ]]; do slurmd_port=$(free_port); done

host=$(hostname -s)
cpus=$(nproc)
export SLURM_CONF=$dir/slurm.conf
cat >"$SLURM_CONF" <<CONF
# A one-node cluster private to $dir; no cgroups, no accounting.
ClusterName=socsim
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=sweep Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF

say "starting munged, slurmctld and slurmd in $dir (ports $ctld_port, $slurmd_port)"
# shellcheck disable=SC2016 # the key's path is the inner shell's $1
"${as_root[@]}" sh -c 'mungekey -c -k "$1" 2>/dev/null ||
  { head -c 1024 /dev/urandom >"$1" && chmod 600 "$1"; }' make-key "$munge_dir/munge.key"
"${as_root[@]}" munged --socket="$socket" --key-file="$munge_dir/munge.key" \
  --pid-file="$munge_dir/munged.pid" --log-file="$munge_dir/munged.log" \
  --seed-file="$munge_dir/munged.seed" || { log_tails; fail "munged did not start"; }
munge_works() { munge -S "$socket" -n | unmunge -S "$socket"; }
wait_for 20 "munged did not answer on $socket" munge_works

"${as_root[@]}" slurmctld -f "$SLURM_CONF" || { log_tails; fail "slurmctld did not start"; }
wait_for 30 "slurmctld did not answer scontrol ping" sh -c 'scontrol ping | grep -q UP'
"${as_root[@]}" slurmd -f "$SLURM_CONF" || { log_tails; fail "slurmd did not start"; }
node_idle() { [[ $(sinfo -h -n "$host" -o %T) == idle ]]; }
wait_for 60 "node $host did not become idle (sinfo: $(sinfo -h -n "$host" -o %T 2>&1))" node_idle
say "node $host is idle after $((SECONDS - started)) s"

# The array's tasks find socsim through SOCSIM; --export=ALL hands them this environment.
export SOCSIM=$socsim
unset JOB_COMPLETION_INDEX
say "sbatch --array=0-$((tasks - 1)) scripts/sweep-slurm.sh $platform $dir/out ${sweep_options[*]}"
# In the background, so that a signal to this script is acted on while the array runs.
timeout "$timeout" sbatch --array=0-$((tasks - 1)) --wait --export=ALL --chdir="$dir" \
  --output="$dir/log/task-%a.out" --cpus-per-task=2 --parsable \
  "$root/scripts/sweep-slurm.sh" "$platform" "$dir/out" "${sweep_options[@]}" \
  >"$dir/log/sbatch.out" 2>"$dir/log/sbatch.err" &
waiter=$!
submitted() { [[ -s $dir/log/sbatch.out ]] || ! kill -0 "$waiter" 2>/dev/null; }
until submitted; do sleep 0.2; done
job=$(head -n 1 "$dir/log/sbatch.out" | cut -d';' -f1)
array_status=0
wait "$waiter" || array_status=$?
waiter=""
task_logs() {
  local log
  for log in "$dir"/log/task-*.out; do
    [[ -e $log ]] || continue
    echo "--- last lines of $log" >&2
    tail -n 20 "$log" >&2
  done
}
if [[ ! $job =~ ^[0-9]+$ ]]; then
  cat "$dir/log/sbatch.err" >&2
  log_tails
  fail "sbatch did not submit the job array (status $array_status)"
fi
[[ $array_status -ne 124 ]] || { task_logs; fail "job $job did not end within $timeout s"; }

# Every task ended by itself with the sweep's 0 (no violation) or 1 (violations); the
# controller keeps the finished tasks' records for minutes, which is time enough.
mapfile -t records < <(scontrol -o show job "$job" 2>/dev/null | grep -o \
  'ArrayTaskId=[0-9]* .*JobState=[A-Z_]* .*ExitCode=[0-9]*:[0-9]*' |
  sed 's/^ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*ExitCode=\([0-9:]*\)$/\1 \2 \3/')
[[ ${#records[@]} -eq $tasks ]] || { task_logs; fail "job $job has ${#records[@]} task" \
  "records, expected $tasks (sbatch status $array_status)"; }
worst=0
for record in "${records[@]}"; do
  read -r task state code <<<"$record"
  case $code in
  0:0 | 1:0) [[ ${code%:*} -gt $worst ]] && worst=${code%:*} ;;
  *) task_logs; fail "task $task of job $job ended $state with exit code $code" ;;
  esac
done
shards=()
for ((task = 0; task < tasks; task++)); do
  shard=$dir/out/shard-$task.json
  [[ -s $shard ]] || { task_logs; fail "task $task wrote no shard $shard"; }
  shards+=("$shard")
done
say "job $job: $tasks tasks ended (exit status $worst at worst)"

"$socsim" sweep merge -o "$dir/merged.json" "${shards[@]}" ||
  fail "socsim sweep merge of the $tasks shards exited $?"

set +e
env -u SLURM_ARRAY_TASK_ID -u SLURM_ARRAY_TASK_COUNT -u SLURM_ARRAY_JOB_ID \
  "$socsim" sweep "$platform" --json "$dir/local.json" --quiet "${sweep_options[@]}" \
  >"$dir/log/local.out" 2>&1
local_status=$?
set -e
[[ $local_status -le 1 ]] || { tail -n 20 "$dir/log/local.out" >&2; fail "the local sweep" \
  "exited $local_status"; }
[[ $local_status -eq $worst ]] || fail "the local sweep exited $local_status, the array's" \
  "tasks $worst at worst: one says violations, the other not"
cmp "$dir/merged.json" "$dir/local.json" >&2 ||
  fail "the merged table $dir/merged.json differs from the local run's $dir/local.json"
say "PASSED: $tasks shards on Slurm merged equal the local sweep ($(wc -c <"$dir/local.json") bytes)"
