# Sourced by the bench scripts: install_missing package:file-or-command ...
# installs, with apt-get, each package whose file (a path) or command is
# not there yet.
install_missing() {
  local need=() item package what
  for item in "$@"; do
    package=${item%%:*}
    what=${item#*:}
    if [ "${what#/}" != "$what" ]; then
      [ -e "$what" ] || need+=("$package")
    else
      command -v "$what" >/dev/null || need+=("$package")
    fi
  done
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}
