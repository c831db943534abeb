# Installs the Debian packages a script needs, when some are missing:
#
#   ensure_packages LIMIT PACKAGE...
#
# Uses sudo when not root. Each apt-get step is ended after LIMIT (a timeout
# duration), so a mirror that stops answering fails the step instead of
# stalling for ever; it stays in the terminal's process group, where sudo
# may ask for a password. Returns non-zero, after saying what to do by hand,
# when the packages cannot be installed.

# package_outcome STATUS LIMIT: how a step that ended with STATUS is named.
# timeout exits with 124 when the limit ended the step, and with 137 when
# the step had to be killed after it (or was killed otherwise, say for want
# of memory).
package_outcome() {
  case $1 in
  124) echo "timed out after $2" ;;
  137) echo "killed: timed out after $2, or out of memory" ;;
  *) echo "failed" ;;
  esac
}

ensure_packages() {
  local limit=$1 package status
  shift
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local hint="   apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  # say_failed WHAT STATUS: names the failed step and what to do by hand.
  say_failed() {
    echo "== $1 $(package_outcome "$2" "$limit")"
    echo "== as root, install them with:"
    echo "$hint"
  }
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "== missing packages: ${missing[*]}"
      echo "== not root and no sudo, so they cannot be installed from here"
      echo "== as root, install them with:"
      echo "$hint"
      return 1
    fi
    sudo=(sudo)
  fi
  echo "== installing: ${missing[*]}"
  timeout --foreground --kill-after=30s "$limit" "${sudo[@]}" apt-get update -q
  status=$?
  if ((status != 0)); then
    say_failed "apt-get update" "$status"
    return 1
  fi
  # Set through env, after sudo, which would drop it from the environment.
  timeout --foreground --kill-after=30s "$limit" "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  status=$?
  if ((status != 0)); then
    say_failed "package installation" "$status"
    return 1
  fi
}
