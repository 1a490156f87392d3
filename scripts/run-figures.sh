#!/bin/sh
# The run figures of an emulated boot's text report (on standard input): prints the report's
# Runs section, indented, then a last line "NOTIFICATION PEAK", the notification's instruction
# count and the largest peak stack of the runs. Exits 1 when the report names no notification.
#   socsim --image IMAGE | scripts/run-figures.sh
sed -n '/^Runs/,/^$/p' | sed -n 's/^  //p' | awk '
    { print "  " $0 }
    / instructions, peak stack / {
        for (i = 1; i <= NF; ++i) {
            if ($i == "instructions,") n = $(i - 1)
            if ($i == "stack" && $(i + 1) + 0 > top) top = $(i + 1) + 0
        }
        if ($1 == "notification:") notification = n
    }
    END {
        if (notification == "") exit 1
        print notification, top
    }'
