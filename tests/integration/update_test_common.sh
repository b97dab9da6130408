# shellcheck shell=bash
# shellcheck disable=SC2154 # reads variables the sourcing test sets
# Sourced by the integration tests that update an installation from nginx
# (nginx_update_test.sh, https_update_test.sh): the Linux program or the
# Windows one under Wine, a private temporary folder, failing with the logs,
# and the runs of the updater. Kept apart from local_nginx.sh, which the
# benchmarks source too and which only runs nginx.
#
#   integration_options ARGS...     reads --publish, --updater, --http-get,
#                                   --windows-build and --wine-run into publish,
#                                   updater, http_get, windows_build (windows=1)
#                                   and wine_run
#   integration_use_windows_build   with --windows-build: sets windows_build and
#                                   updater, or skips the test (exit code 77)
#   absolute PATH                   PATH from the root, empty stays empty
#   integration_require_tools       the publishing tool, the updater and nginx
#   integration_begin NAME LOGS     tmp (under /tmp: Wine sees Z:\tmp\...), the
#                                   traps, checks and failed; LOGS is the glob
#                                   in tmp of the logs shown when a check fails
#   fail MESSAGE                    the test fails, its logs shown
#   serve_release                   makes and publishes release into docroot,
#                                   starts nginx and checks what it serves
#   new_install DIR BASE [ACCDB]    a fresh installation of the updater
#   run_updater DIR LOG             one run to its end, exit code 0
#   check_run MODE LOG OFFSET ...   update_checks.py check-run on install
#   access_offset                   the size of nginx's access log
#   new_authority NAME SUBJECT      a certificate authority in $pki (NAME.pem, NAME.key)
#   new_server NAME AUTHORITY SANS [expired]
#                                   a server certificate it signs, for those names
#
# The caller sets publish, updater, windows and wine_run from its arguments,
# and release, docroot and install, and may add process ids to
# integration_pids for the clean-up to stop.

integration_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=local_nginx.sh
source "$integration_here/local_nginx.sh"

integration_pids=()
# Appended to the failure of check_run ("first run over https").
check_run_what=""

integration_options() {
  publish="" updater="" http_get="" windows_build="" wine_run="" windows=0
  while [ $# -gt 0 ]; do
    case $1 in
      --publish) publish=$2; shift 2 ;;
      --updater) updater=$2; shift 2 ;;
      --http-get) http_get=$2; shift 2 ;;
      --windows-build) windows_build=$2; windows=1; shift 2 ;;
      --wine-run) wine_run=$2; shift 2 ;;
      *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
  done
}

integration_use_windows_build() {
  windows_build=${windows_build:-${UPDATER_WINDOWS_BUILD_DIR:-}}
  if [ -z "$windows_build" ]; then
    echo "skipped: no Windows build (set UPDATER_WINDOWS_BUILD_DIR)"; exit 77
  fi
  updater="$windows_build/client-updater.exe"
  if [ ! -f "$updater" ]; then echo "skipped: $updater does not exist"; exit 77; fi
  if ! command -v wine >/dev/null; then echo "skipped: wine is not installed"; exit 77; fi
}

absolute() { [ -z "$1" ] || echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

integration_require_tools() {
  [ -x "$publish" ] || { echo "FAIL: no publishing tool at $publish" >&2; exit 1; }
  [ -f "$updater" ] || { echo "FAIL: no updater at $updater" >&2; exit 1; }
  [ -x "$NGINX_BIN" ] || { echo "FAIL: $NGINX_BIN missing (scripts/setup.sh installs nginx)" >&2; exit 1; }
}

integration_begin() {
  integration_logs=$2
  tmp=$(mktemp -d "/tmp/$1-XXXXXX")
  checks=(python3 "$integration_here/update_checks.py")
  failed=0
  # A lock folder of our own: updaters of other tests never meet this one.
  mkdir -p "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  trap integration_cleanup EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
}

integration_cleanup() {
  local_nginx_stop
  local pid f
  for pid in "${integration_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if [ "$windows" = 1 ] && [ -d "$tmp/wine" ]; then
    WINEPREFIX="$tmp/wine" wineserver -k >/dev/null 2>&1
  fi
  if [ "$failed" != 0 ]; then
    # shellcheck disable=SC2086 # the glob of the logs
    for f in "$tmp"/$integration_logs "$tmp/nginx/error.log" "$tmp/nginx/access.log"; do
      [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
  fi
  rm -rf "$tmp"
}

fail() {
  echo "FAIL: $*" >&2
  failed=1
  exit 1
}

serve_release() {
  mkdir -p "$release" "$docroot"
  "${checks[@]}" make-release "$release" || fail "making the release"
  "$publish" --layout linux "$release" "$docroot" >"$tmp/publish.log" 2>&1 || { cat "$tmp/publish.log"; fail "publishing"; }
  local_nginx_start "$docroot" "$tmp/nginx" || fail "starting nginx"
  "${checks[@]}" check-served --release "$release" --docroot "$docroot" --port "$NGINX_PORT" ||
    fail "nginx does not serve the published release under the updater's URLs"
}

new_install() {
  local install=$1 base=$2 accdb=${3:-}
  rm -rf "$install"
  mkdir -p "$install"
  cp "$updater" "$install/"
  printf '%s\r\n' "$base" >"$install/AutoUpdate.ini"
  if [ -n "$accdb" ]; then printf '%s' "$accdb" >"$install/ACCDB.zsq"; fi
}

run_updater() {
  local install=$1 log=$2 code
  if [ "$windows" = 1 ]; then
    # The batch file of the hand-off is looked up in the current folder.
    (cd "$install" && UPDATER_UI=console timeout 600 "$wine_run" "$install/client-updater.exe" >/dev/null 2>"$log")
  else
    (cd "$install" && UPDATER_UI=console XDG_RUNTIME_DIR="$tmp/runtime" timeout 300 \
      "$install/client-updater" >/dev/null 2>"$log")
  fi
  code=$?
  [ "$code" = 0 ] || fail "the updater ended with exit code $code (log $log)"
}

check_run() {
  local mode=$1 log=$2 offset=$3; shift 3
  "${checks[@]}" check-run --mode "$mode" --release "$release" --docroot "$docroot" --install "$install" \
    --log "$log" --access-log "$NGINX_ACCESS_LOG" --access-offset "$offset" "$@" ||
    fail "$mode run$check_run_what (log $log)"
}

# wine_trust_authority DER: a Wine prefix of the test's own (WINEPREFIX) whose
# machine root store holds the authority. Making a fresh prefix sometimes
# fails while other Wine servers of the machine are busy starting; the
# prefix is then dropped and made again, at most three times.
wine_trust_authority() {
  local der=$1 try
  for try in 1 2 3; do
    if "$wine_run" "$add_root" "Z:${der//\//\\}" >"$tmp/add_root.log" 2>&1; then
      return 0
    fi
    echo "making the test's Wine prefix failed (try $try):" >&2
    cat "$tmp/add_root.log" >&2
    wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
  done
  fail "trusting the test authority in the test's Wine prefix"
}

access_offset() { stat -c %s "$NGINX_ACCESS_LOG"; }

# --- a certificate authority of the test's own, made by the openssl command line
ssl() { openssl "$@" >>"$tmp/openssl.log" 2>&1 || fail "openssl $1 (see openssl.log)"; }
new_key() { ssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
new_authority() {
  local name=$1 subject=$2
  new_key "$pki/$name.key"
  ssl req -x509 -new -key "$pki/$name.key" -out "$pki/$name.pem" -days 30 -subj "/CN=$subject" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
# new_server NAME AUTHORITY SUBJECT_ALT_NAMES [expired]
new_server() {
  local name=$1 authority=$2 names=$3 expired=${4:-}
  new_key "$pki/$name.key"
  ssl req -new -key "$pki/$name.key" -out "$pki/$name.csr" -subj "/CN=updater test server"
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$names" >"$pki/$name.ext"
  if [ -z "$expired" ]; then
    ssl x509 -req -in "$pki/$name.csr" -CA "$pki/$authority.pem" -CAkey "$pki/$authority.key" \
      -CAcreateserial -days 30 -extfile "$pki/$name.ext" -out "$pki/$name.pem"
  else
    # Only "openssl ca" sets dates in the past.
    mkdir -p "$pki/db"
    : >"$pki/db/index.txt"
    echo 1000 >"$pki/db/serial"
    printf '[ca]\ndefault_ca=test\n[test]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n' \
      "$pki/db/index.txt" "$pki/db" "$pki/db/serial" >"$pki/ca.cnf"
    ssl ca -batch -notext -config "$pki/ca.cnf" -cert "$pki/$authority.pem" -keyfile "$pki/$authority.key" \
      -in "$pki/$name.csr" -out "$pki/$name.pem" -extfile "$pki/$name.ext" \
      -startdate 20200101000000Z -enddate 20200201000000Z
  fi
}
