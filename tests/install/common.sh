# Shared by the install and package tests (sourced). Each test runs in a
# temporary directory of its own, removed at exit.
set -euo pipefail

work=$(mktemp -d)
trap 'cleanup' EXIT
cleanup_pids=()
cleanup() {
  local pid
  for pid in "${cleanup_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every ELF file under $1: each run-path entry is relative to the file's own
# place ($ORIGIN...), no dynamic entry names the build tree $2, and every
# library it needs resolves.
check_run_paths() {
  local root=$1 build=$2 file dynamic runpath entry resolved count=0
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    count=$((count + 1))
    dynamic=$(readelf -d "$file")
    runpath=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
    IFS=: read -ra entries <<<"$runpath"
    for entry in "${entries[@]}"; do
      case "$entry" in
        '$ORIGIN' | '$ORIGIN/'*) ;;
        *) fail "$file has run path '$runpath'" ;;
      esac
    done
    if grep -qF "$build" <<<"$dynamic"; then fail "$file names the build tree: $dynamic"; fi
    resolved=$(ldd "$file" 2>&1) || fail "ldd $file: $resolved"
    if grep -q "not found" <<<"$resolved"; then fail "$file: unresolved: $resolved"; fi
  done < <(find "$root" -type f -print0)
  [ "$count" -gt 0 ] || fail "no ELF file under $root"
  echo "run paths: $count ELF files checked"
}

# Every ELF file under the directories given: no empty entry in its run path
# (leading, trailing or doubled ':').
check_no_empty_run_path_entries() {
  local file runpath count=0
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    count=$((count + 1))
    runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    [ -n "$runpath" ] || continue
    case ":$runpath:" in
      *::*) fail "$file has an empty run path entry: '$runpath'" ;;
    esac
  done < <(find "$@" -type f -print0)
  [ "$count" -gt 0 ] || fail "no ELF file under $*"
  echo "run paths: $count ELF files without empty entries"
}

# A real session through a router started from the transcoder program $1 (so
# its workers are that program too), driven by the core client $2: a short
# clip is decoded and encoded to H.264, checked with the ffmpeg tool; the
# router then stops, with status 0, leaving no socket file.
run_session() {
  local transcoder=$1 coreclient=$2 dir
  dir=$(mktemp -d "$work/session.XXXXXX")
  "$coreclient" generate --output "$dir/clip.mp4" --width 320 --height 240 --frames 24 --fps 24 \
    >/dev/null
  env -u LD_LIBRARY_PATH "$transcoder" router "ipc://$dir/core" "ipc://$dir/workers" "$dir/logs" \
    >"$dir/router.out" 2>&1 &
  local router=$!
  cleanup_pids+=("$router")
  "$coreclient" transcode --router "ipc://$dir/core" --stop --input "$dir/clip.mp4" \
    --output "$dir/out.h264" --codec H264 --bitrate 800000 --work-dir "$dir" --quiet \
    || fail "transcode through $transcoder failed: $(cat "$dir/router.out")"
  local status=0
  wait "$router" || status=$?
  [ "$status" -eq 0 ] || fail "router exited with status $status: $(cat "$dir/router.out")"
  grep -q "Run worker with pid" "$dir/logs/router.log" || fail "no worker started"
  [ ! -e "$dir/core" ] && [ ! -e "$dir/workers" ] || fail "socket files left behind"
  "$coreclient" verify --reference "$dir/clip.mp4" --output "$dir/out.h264" --min-psnr 30 \
    >/dev/null || fail "the transcoded stream does not match its source"
  echo "session through $transcoder: ok"
}
