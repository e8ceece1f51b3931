#!/usr/bin/env bash
# Usage errors and help: answered before any service starts, so this runs without namespaces.
set -euo pipefail
CLI="$1/vexlor-cli"
[ -x "$CLI" ] || { echo "FAIL: no vexlor-cli in $1" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$CLI" --help >"$work/help" || { echo "FAIL: --help failed" >&2; exit 1; }
for word in serve devices send offers pull --json --receive-dir --state-dir --discovery-port --transfer-port; do
  grep -q -- "$word" "$work/help" || { echo "FAIL: --help does not mention $word" >&2; exit 1; }
done

touch "$work/file"
# arguments | the words the one error line must contain
cases=(
  "frobnicate|unknown command"
  "send 10.213.9.9|send needs a target"
  "send 10.213.9.9 $work/missing|no such file"
  "serve --bogus|unknown option --bogus"
  "serve --transfer-port 70000|--transfer-port"
  "serve --discovery-port 40446|must differ"
  "devices --wait soon|--wait"
  "devices --timeout 3|does not apply"
  "serve --accept-offers extra|unexpected argument"
  "offers|offers needs exactly one target"
  "send --wait|--wait needs a value"
)
for entry in "${cases[@]}"; do
  args="${entry%%|*}" expected="${entry#*|}"
  status=0
  # shellcheck disable=SC2086
  "$CLI" $args >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 2 ] || { echo "FAIL: '$args' exited $status, not 2" >&2; exit 1; }
  [ "$(wc -l <"$work/err")" -eq 1 ] || { echo "FAIL: '$args' wrote $(wc -l <"$work/err") error lines" >&2; exit 1; }
  grep -q -- "$expected" "$work/err" || { echo "FAIL: '$args' said: $(cat "$work/err")" >&2; exit 1; }
  [ ! -s "$work/out" ] || { echo "FAIL: '$args' wrote to stdout" >&2; exit 1; }
done
echo "usage: ok"
