#!/usr/bin/env bash
# Fails if a file names the system's reference document or its numbered
# parts: only the issues and the developers' guide refer to them, and the
# code, its comments, tests, docs and file names speak for themselves.
#
#   scripts/check-wording.sh [FILE...]    (default: every file git tracks)
#
# Prints each offending line as FILE:LINE:TEXT (or the offending path) and
# exits 1 if there is one. The words are spelled in pieces here so that this
# script passes its own check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

WORDS='\bs''pec(ification)?s?\b'
PARTS='\bP''art [0-9]+\.[0-9]+'
PATTERN="$WORDS|$PARTS"
# In a path the word may also stand between underscores or digits.
PATH_PATTERN='(^|[^[:alpha:]])s''pec(ification)?s?([^[:alpha:]]|$)'"|$PARTS"

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi

status=0
# -I skips binary files; -s keeps quiet about a file that was deleted.
if ((${#files[@]})) && grep -H -n -I -i -s -E "$PATTERN" -- "${files[@]}"; then
  status=1
fi
if printf '%s\n' "${files[@]}" | grep -i -E "$PATH_PATTERN"; then
  status=1
fi
((status == 0)) || echo "check-wording: the lines above name what only the issues and the guide may name" >&2
exit $status
