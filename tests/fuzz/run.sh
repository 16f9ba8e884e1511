#!/usr/bin/env bash
# run.sh FUZZER SEEDS [LIBFUZZER OPTIONS...]: runs a fuzz target from the
# seeds in the tree. New inputs go to $QUILLOP_CORPUS when it is set (kept
# between runs), else to a folder removed afterwards; the seeds stay as they
# are. Crashing inputs are kept beside the fuzzer.
set -euo pipefail
fuzzer=$1 seeds=$2
shift 2
if [ -n "${QUILLOP_CORPUS:-}" ]; then
  corpus=$QUILLOP_CORPUS
  mkdir -p "$corpus"
else
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
fi
# A small quarantine: the default 256 MB makes every input fault in fresh pages.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
"$fuzzer" -artifact_prefix="$(dirname "$fuzzer")/" -print_final_stats=1 "$@" "$corpus" "$seeds"
