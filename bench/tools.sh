# Sourced by the bench scripts: installs the Debian packages named, when any are named. The
# project itself needs none of them.
install_missing() {
  [ $# -gt 0 ] || return 0
  echo "$(basename "$0"): installing $*" >&2
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >&2
}
