#!/usr/bin/env bash
# A stand-in for `socsim sweep`, for the cluster harness's own self-test: the same command line,
# exit statuses and sharding (case k of the sorted list in shard I of N when k mod N = I) over a
# fixed list of cases, and a merge that joins the shards into the whole run's file, byte for
# byte. STAND_IN_FAULT=lose-case makes the merge drop the last case; STAND_IN_FAULT=bad-task
# makes every shard but shard 0 exit 2, as a bad command line would; STAND_IN_FAULT=slow makes
# each shard take a minute.
#   stand-in-socsim.sh sweep [PLATFORM] [--shard I/N] [--json OUT] [--quiet] [--jobs N]
#   stand-in-socsim.sh sweep merge -o MERGED SHARD...
set -euo pipefail

usage() {
  echo "stand-in-socsim.sh: $*" >&2
  exit 2
}

cases=(hob-1/absent hob-2/short mailbox-eb-5/error mailbox-eb-5/timeout ppi-1/not-found
       sideband-3/busy sideband-3/stuck timer/late wait-2/never-ready window-1/garbage)
mapfile -t cases < <(printf '%s\n' "${cases[@]}" | LC_ALL=C sort)

json_string() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

# The file of a run: its platform (as a JSON string), its shard when it is one, and one case
# per line.
write_run() {
  local out=$1 platform=$2 shard=$3
  shift 3
  {
    echo "{"
    echo "  \"platform\": $platform,"
    [[ -n $shard ]] && echo "  \"shard\": \"$shard\","
    echo "  \"cases\": ["
    local n=$# i=0 line
    for line in "$@"; do
      i=$((i + 1))
      [[ $i -lt $n ]] && line+=","
      echo "    $line"
    done
    echo "  ]"
    echo "}"
  } >"$out.tmp" && mv "$out.tmp" "$out"
}

sweep() {
  local platform="" shard="" out="" index=0 total=1
  while [[ $# -gt 0 ]]; do
    case $1 in
    --help) echo "usage: stand-in-socsim.sh sweep [PLATFORM] [--shard I/N] [--json OUT]"; exit 0 ;;
    --shard) [[ $# -ge 2 ]] || usage "--shard needs I/N"; shard=$2; shift 2 ;;
    --json) [[ $# -ge 2 ]] || usage "--json needs a file"; out=$2; shift 2 ;;
    --jobs) [[ $# -ge 2 ]] || usage "--jobs needs a count"; shift 2 ;;
    --quiet) shift ;;
    -*) usage "unknown option '$1'" ;;
    *) [[ -z $platform ]] || usage "a second platform '$1'"; platform=$1; shift ;;
    esac
  done
  if [[ -n $shard ]]; then
    [[ $shard =~ ^([0-9]+)/([0-9]+)$ ]] || usage "--shard '$shard': expected I/N"
    index=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [[ $total -ge 1 && $index -lt $total ]] || usage "--shard '$shard': expected I < N"
  fi
  [[ -z $platform || -r $platform ]] || usage "cannot read platform file '$platform'"
  if [[ ${STAND_IN_FAULT:-} == bad-task && $index -ne 0 ]]; then
    usage "shard $index fails as asked (STAND_IN_FAULT=bad-task)"
  fi
  [[ ${STAND_IN_FAULT:-} == slow && -n $shard ]] && sleep 60
  local share=() k
  for k in "${!cases[@]}"; do
    [[ $((k % total)) -eq $index ]] && share+=("{\"id\": \"${cases[k]}\", \"outcome\": \"ok\"}")
  done
  [[ -n $out ]] && write_run "$out" "$(json_string "$platform")" "$shard" "${share[@]}"
  echo "stand-in sweep: ${#share[@]} of ${#cases[@]} cases${shard:+ (shard $shard)}"
}

merge() {
  local out="" files=()
  while [[ $# -gt 0 ]]; do
    case $1 in
    -o) [[ $# -ge 2 ]] || usage "-o needs a file"; out=$2; shift 2 ;;
    -*) usage "unknown option '$1'" ;;
    *) files+=("$1"); shift ;;
    esac
  done
  [[ -n $out && ${#files[@]} -gt 0 ]] || usage "usage: sweep merge -o MERGED SHARD..."
  local platform="" total="" seen=() lines=() file shard
  for file in "${files[@]}"; do
    [[ -r $file ]] || usage "cannot read shard '$file'"
    shard=$(sed -n 's/^  "shard": "\(.*\)",$/\1/p' "$file")
    [[ $shard =~ ^([0-9]+)/([0-9]+)$ ]] || usage "$file: no shard I/N"
    [[ -z $total || $total == "${BASH_REMATCH[2]}" ]] || usage "$file: shard of another count"
    total=${BASH_REMATCH[2]}
    [[ -z ${seen[BASH_REMATCH[1]]:-} ]] || usage "$file: shard ${BASH_REMATCH[1]} given twice"
    seen[BASH_REMATCH[1]]=1
    local this
    this=$(sed -n 's/^  "platform": \(.*\),$/\1/p' "$file")
    [[ -z $platform || $platform == "$this" ]] || usage "$file: a shard of another platform"
    platform=$this
    mapfile -t -O "${#lines[@]}" lines < <(sed -n 's/^    \({.*}\),\{0,1\}$/\1/p' "$file")
  done
  [[ ${#seen[@]} -eq $total ]] || usage "${#seen[@]} of $total shards given"
  mapfile -t lines < <(printf '%s\n' "${lines[@]}" | LC_ALL=C sort)
  [[ ${STAND_IN_FAULT:-} == lose-case ]] && unset 'lines[-1]'
  write_run "$out" "$platform" "" "${lines[@]}"
}

[[ ${1:-} == sweep ]] || usage "only the sweep command is stood in for"
shift
if [[ ${1:-} == merge ]]; then
  shift
  merge "$@"
else
  sweep "$@"
fi
