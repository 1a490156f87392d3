#!/usr/bin/env bash
# One shard of socsim's fault sweep per task of a Slurm job array (docs/sweep.md):
#
#   sbatch --array=0-3 scripts/sweep-slurm.sh PLATFORM OUTDIR [SWEEP_OPTION...]
#   socsim sweep merge -o all.json OUTDIR/shard-*.json
#
# Task I of N runs `socsim sweep PLATFORM --shard I/N --json OUTDIR/shard-I.json --quiet`, with
# --jobs set to the task's CPUs. PLATFORM and OUTDIR may come from SWEEP_PLATFORM and
# SWEEP_OUTDIR instead; relative paths are taken from the folder sbatch ran in. The socsim
# program is $SOCSIM, else the build of the tree this script belongs to, else socsim on PATH.
# Use a fresh OUTDIR for each sweep: merge refuses shards of different runs.
#
# The #SBATCH lines below are defaults; options given to sbatch override them.
# The job's name in squeue:
#SBATCH --job-name=socsim-sweep
# Four shards unless sbatch is given --array=0-(N-1):
#SBATCH --array=0-3
# Each task's threads; the sweep's --jobs follows it:
#SBATCH --cpus-per-task=2
# A whole single-fault sweep of the default platform takes minutes on two cores:
#SBATCH --time=01:00:00
# Each task's output, in the folder sbatch ran in (%A the job, %a the task):
#SBATCH --output=socsim-sweep-%A_%a.out
set -euo pipefail

fail() {
  echo "sweep-slurm.sh: $*" >&2
  exit 2
}

# A value that must be a whole number, named by the variable that holds it.
count_of() {
  local name=$1 value=${!1:-}
  [[ -n $value ]] || fail "$name is not set: submit this script as a job array," \
    "sbatch --array=0-(N-1) $0 PLATFORM OUTDIR"
  [[ $value =~ ^[0-9]+$ ]] || fail "$name is '$value', expected a whole number"
  echo $((10#$value))
}

# A path that starts with '-' would be read as an option.
as_operand() {
  if [[ $1 == -* ]]; then echo "./$1"; else echo "$1"; fi
}

platform=${SWEEP_PLATFORM:-}
outdir=${SWEEP_OUTDIR:-}
[[ $# -ge 1 ]] && platform=$1
[[ $# -ge 2 ]] && outdir=$2
if [[ $# -ge 2 ]]; then shift 2; else shift $#; fi
extra=("$@")

[[ -n $platform ]] || fail "missing PLATFORM (first argument or SWEEP_PLATFORM): the platform" \
  "file to sweep, e.g. platforms/default.toml; usage: sbatch --array=0-3 $0 PLATFORM OUTDIR"
[[ -n $outdir ]] || fail "missing OUTDIR (second argument or SWEEP_OUTDIR): the folder for" \
  "the shards' JSON; usage: sbatch --array=0-3 $0 PLATFORM OUTDIR"
platform=$(as_operand "$platform")
outdir=$(as_operand "$outdir")
[[ -f $platform && -r $platform ]] || fail "PLATFORM '$platform' is not a readable file" \
  "(from $PWD)"
for option in "${extra[@]}"; do
  case $option in
  --shard | --shard=* | --json | --json=*)
    fail "option '$option' is set by this script for each task: leave it out" ;;
  esac
done

id=$(count_of SLURM_ARRAY_TASK_ID)
count=$(count_of SLURM_ARRAY_TASK_COUNT)
first=$(count_of SLURM_ARRAY_TASK_MIN)
last=$(count_of SLURM_ARRAY_TASK_MAX)
# Shard I of N runs the cases k with k mod N = I: tasks other than 0..N-1 would lose cases.
if [[ $first -ne 0 || $last -ne $((count - 1)) || $id -ge $count ]]; then
  fail "the job array runs tasks $first..$last ($count of them), expected 0..$((count - 1)):" \
    "submit with --array=0-$((count - 1)) (no step, no list) so every shard runs once"
fi

# The batch script runs as a copy in Slurm's spool folder, so the tree is found from the job's
# command: the submitted script's path, then its arguments, all joined by spaces; the path is
# its shortest leading part that names a file.
script_path() {
  local command words prefix="" word
  if [[ -n ${SLURM_JOB_ID:-} ]] && command -v scontrol >/dev/null; then
    command=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *Command=//p' |
      head -n 1)
    read -r -a words <<<"$command"
    for word in "${words[@]}"; do
      prefix=${prefix:+$prefix }$word
      [[ -f $prefix ]] && { echo "$prefix"; return; }
    done
  fi
  echo "$0"
}
socsim=${SOCSIM:-}
if [[ -z $socsim ]]; then
  built="$(dirname "$(script_path)")/../build/release/tools/socsim/socsim"
  if [[ -x $built ]]; then
    socsim=$built
  else
    socsim=$(command -v socsim) || fail "no socsim program: set SOCSIM to its path" \
      "(looked for $built and for socsim on PATH)"
  fi
fi
[[ -f $socsim && -x $socsim ]] || fail "SOCSIM '$socsim' is not an executable file"

mkdir -p -- "$outdir" || fail "cannot create OUTDIR '$outdir'"
[[ -w $outdir ]] || fail "OUTDIR '$outdir' is not writable"

jobs=()
if [[ -n ${SLURM_CPUS_PER_TASK:-} ]]; then
  has_jobs=0
  for option in "${extra[@]}"; do
    [[ $option == --jobs || $option == --jobs=* ]] && has_jobs=1
  done
  [[ $has_jobs -eq 1 ]] || jobs=(--jobs "$SLURM_CPUS_PER_TASK")
fi

echo "sweep-slurm.sh: shard $id/$count of $platform on $(hostname -s) with $socsim"
exec "$socsim" sweep "$platform" --shard "$id/$count" --json "$outdir/shard-$id.json" --quiet \
  "${jobs[@]}" "${extra[@]}"
