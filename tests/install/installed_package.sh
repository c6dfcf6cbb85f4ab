# The packages installed with dpkg, used as an operator uses them, removed
# and purged. Sourced by package.sh (step "installed"), as root.

# Undone whatever happens: a failed check must not leave the packages on the
# machine.
installed_by_us=0
runtime_dirs=()
purge_on_exit() {
  if [ "$installed_by_us" -eq 1 ]; then
    dpkg --purge transcoder-dev transcoder >/dev/null 2>&1 || true
  fi
  rm -rf "${runtime_dirs[@]}"
  cleanup
}
trap purge_on_exit EXIT

package_status() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }

crashlog_existed=0
[ -d "$crashlog_dir" ] && crashlog_existed=1
[ -e /var/log/transcoder ] && fail "/var/log/transcoder exists before the install"
installed_by_us=1
dpkg -i "$deb" "$dev_deb" >"$work/install.log" 2>&1 || fail "dpkg -i: $(cat "$work/install.log")"
[ "$(package_status transcoder)" = "ii" ] || fail "transcoder is not installed: $(package_status transcoder)"

# What the maintainer scripts set up.
[ -d "$crashlog_dir" ] || fail "postinst did not create $crashlog_dir"
getent passwd transcoder >/dev/null || fail "no account transcoder"
[ "$(stat -c %G "$crashlog_dir")" = "transcoder" ] || [ "$crashlog_existed" -eq 1 ] \
  || fail "$crashlog_dir is not writable by the service's group: $(stat -c '%U:%G %a' "$crashlog_dir")"
man -w transcoder >/dev/null && man -w transcoder-client >/dev/null || fail "man pages not found"
unit=/lib/systemd/system/transcoder.service
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 \
  || fail "systemd-analyze verify: $(cat "$work/verify.log")"
if grep -q . "$work/verify.log"; then fail "systemd-analyze verify: $(cat "$work/verify.log")"; fi
# The user unit, as a user manager would load it (it needs a runtime directory).
mkdir -m 0700 "$work/xdg-runtime"
XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze --user verify /usr/lib/systemd/user/transcoder.service \
  >"$work/verify-user.log" 2>&1 || fail "systemd-analyze --user verify: $(cat "$work/verify-user.log")"
if grep -q . "$work/verify-user.log"; then fail "systemd-analyze --user verify: $(cat "$work/verify-user.log")"; fi

# A session through the installed router and client, found on PATH.
unset LD_LIBRARY_PATH
run_session "$(command -v transcoder)" "$(command -v transcoder-client)"

# The router started as the unit starts it: its ExecStart with the
# environment file's values, as the unit's account, with the runtime and log
# directories systemd makes for it; the client as the same account (a
# worker maps only areas of its own user).
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
# systemd puts ${VAR} in as one word and splits $VAR at white space; for
# these values (no quotes, no white space in the single words) the shell's
# word splitting gives the same words.
mapfile -t service_cmd < <(set -a; . /etc/default/transcoder; eval "printf '%s\n' $execstart")
[ "${service_cmd[0]}" = /usr/bin/transcoder ] && [ "${service_cmd[1]}" = router ] \
  || fail "ExecStart: ${service_cmd[*]}"
(set -a; . /etc/default/transcoder; set +a
 [ "$TRANSCODER_LOG_DIR" = /var/log/transcoder ] || fail "log directory $TRANSCODER_LOG_DIR"
 [[ "$TRANSCODER_CORE_ENDPOINT" == ipc:///run/transcoder/* ]] || fail "endpoint $TRANSCODER_CORE_ENDPOINT") \
  || exit 1
core_endpoint=${service_cmd[-3]}
runtime_dirs+=(/run/transcoder)
install -d -o transcoder -g transcoder -m 0700 /run/transcoder
install -d -o transcoder -g transcoder -m 0750 /var/log/transcoder
jobdir=$(mktemp -d "$work/service.XXXXXX")
chown transcoder:transcoder "$work" "$jobdir"
chmod 0755 "$work"
as_service=(setpriv --reuid transcoder --regid transcoder --init-groups --reset-env --)
as_service() { "${as_service[@]}" "$@"; }
# setpriv executes the router in its own process: $! is the router.
"${as_service[@]}" "${service_cmd[@]}" >"$jobdir/router.out" 2>&1 &
router=$!
cleanup_pids+=("$router")
as_service transcoder-client generate --output "$jobdir/clip.mp4" --width 320 --height 240 \
  --frames 12 --fps 24 >/dev/null || fail "generate as transcoder"
as_service transcoder-client transcode --router "$core_endpoint" --input "$jobdir/clip.mp4" \
  --output "$jobdir/out.h264" --codec H264 --bitrate 800000 --work-dir "$jobdir" --quiet \
  || fail "transcode through the service's router: $(cat "$jobdir/router.out")"
# The core stops a router only once its workers have ended by themselves (it
# kills those it still has, which then keep their logs).
for _ in $(seq 100); do
  pgrep -P "$router" >/dev/null || break
  sleep 0.1
done
pgrep -P "$router" >/dev/null && fail "the workers did not end: $(pgrep -a -P "$router")"
as_service transcoder-client stop --router "$core_endpoint" >/dev/null || fail "stop"
status=0
wait "$router" || status=$?
[ "$status" -eq 0 ] || fail "the service's router exited with $status: $(cat "$jobdir/router.out")"
grep -q "Run worker with pid" /var/log/transcoder/router.log || fail "no router.log in /var/log/transcoder"
# Both sessions closed cleanly: no worker log stays.
if ls /var/log/transcoder/worker_*.log >/dev/null 2>&1; then
  fail "worker logs left: $(ls /var/log/transcoder)"
fi
rm -rf /run/transcoder
echo "router started as the unit starts it: ok"

# Remove: the programs go, the conffile stays until the purge.
dpkg -r transcoder-dev transcoder >"$work/remove.log" 2>&1 || fail "dpkg -r: $(cat "$work/remove.log")"
[ "$(package_status transcoder)" = "rc" ] || fail "after dpkg -r: $(package_status transcoder)"
[ -e /usr/bin/transcoder ] && fail "/usr/bin/transcoder survived dpkg -r"
[ -f /etc/default/transcoder ] || fail "the conffile went with dpkg -r"

# Purge: nothing of the packages is left.
dpkg --purge transcoder-dev transcoder >"$work/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.log")"
installed_by_us=0
[ -z "$(package_status transcoder)" ] || [ "$(package_status transcoder)" = "un" ] \
  || fail "after dpkg --purge: $(package_status transcoder)"
left=()
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done < <(package_files "$deb"; package_files "$dev_deb")
for f in /etc/default/transcoder /var/log/transcoder "/usr/lib/$multiarch/transcoder"; do
  [ -e "$f" ] && left+=("$f")
done
if [ "$crashlog_existed" -eq 0 ] && [ -e /usr/local/QuorvantHub ]; then left+=(/usr/local/QuorvantHub); fi
[ "${#left[@]}" -eq 0 ] || fail "left after purge: ${left[*]}"
echo "install, session, remove, purge: ok"
