#!/usr/bin/env bash
# Lists every sleep in the tests that does not say why it is there. A test
# waits on a condition (bytes on a line, a row in a store, a page's state); a
# sleep is kept only as the step of such a wait ("why: poll, ..."), where time
# itself is what is tested ("why: time itself, ..."), or where the word is not
# a wait at all, such as an alarm command under test ("why: not a wait, ...").
# The reason is a comment on the sleep's line or the line before it. Exit status 1 when any
# sleep has none.
set -uo pipefail
cd "${1:-$(dirname "$0")}" || exit 2

sleep_call='(^|[^_[:alnum:]])(qWait|qSleep|msleep|usleep|sleep|sleep_for)\(|time\.sleep\(|(^|[^_[:alnum:]])sleep [0-9$]'
reason='(//|#) *why:'

bare=$(find . -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' -o -name '*.py' \) ! -name "$(basename "$0")" -print0 |
    sort -z | xargs -0 awk -v call="$sleep_call" -v why="$reason" '
        FNR == 1 { previous = "" }
        $0 ~ call && $0 !~ why && previous !~ why { printf "%s:%d: %s\n", FILENAME, FNR, $0 }
        { previous = $0 }')
if [ -n "$bare" ]; then
    echo "Sleeps without a reason (wait on a condition instead, or say why on the line with why:):"
    echo "$bare"
    exit 1
fi
echo "every sleep in the tests says why"
