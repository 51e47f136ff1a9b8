#!/usr/bin/env bash
# Runs a command up to three times. For downloads: pip retries a failed
# connection itself, but not a download the network cut short (it then fails
# the hash check), and apt-get gives up on a mirror hiccup.
set -uo pipefail
for attempt in 1 2 3; do
    "$@" && exit 0
    status=$?
    if [ "$attempt" -lt 3 ]; then
        echo "retry.sh: '$*' failed with status $status (attempt $attempt of 3); retrying" >&2
        sleep $((attempt * 5))
    fi
done
exit "$status"
