#!/bin/sh
# The 32-bit image with each MTRR planner held to its budgets: its file size, the instructions
# of the notification and the peak stack of every run on the default platform under the
# emulator. Prints every figure beside its budget; exits 1 when one is over, 2 when an image
# cannot be measured.
#   scripts/image-budgets.sh SOCSIM IMAGE_PREFIX   (IMAGE_PREFIX-greedy.efi, -exact.efi)
set -u
socsim=$1
prefix=$2
size_budget=12288 # 12 KiB
stack_budget=6144 # the 6 KiB stack of the PEI phase
over=0

for planner in greedy exact; do
    case $planner in
    greedy) notification_budget=45000 ;;
    exact) notification_budget=100000 ;;
    esac
    image=$prefix-$planner.efi
    if ! size=$(stat -c %s "$image"); then
        exit 2
    fi
    if ! report=$("$socsim" --image "$image"); then
        echo "image-budgets: $image: socsim could not boot it" >&2
        exit 2
    fi
    if ! runs=$(printf '%s\n' "$report" | "$(dirname "$0")/run-figures.sh"); then
        echo "image-budgets: $image: the report names no notification run" >&2
        exit 2
    fi
    set -- $(printf '%s\n' "$runs" | tail -n 1)
    notification=$1 stack=$2
    echo "MTRR planner $planner: $image"
    printf '%s\n' "$runs" | sed '$d'
    line() { # what, figure, unit, budget
        if [ "$2" -le "$4" ]; then verdict=within; else verdict=OVER; over=1; fi
        printf '  %-28s %7s %-13s budget %7s  %s\n' "$1" "$2" "$3" "$4" "$verdict"
    }
    line "file" "$size" bytes $size_budget
    line "notification" "$notification" instructions $notification_budget
    line "peak stack of the runs" "$stack" bytes $stack_budget
done

if [ $over -ne 0 ]; then
    echo "image-budgets: an image is over its budget" >&2
    exit 1
fi
