# shellcheck shell=bash
# Sourced by the scripts that need Debian packages: install_missing_packages [APT-OPTION...]
# PACKAGE... installs those of the packages that are not installed yet, through sudo
# unless run as root; options (words that begin with "-") go to apt-get install.
install_missing_packages() {
  local options=() missing=() word
  for word in "$@"; do
    if [[ $word == -* ]]; then
      options+=("$word")
    elif ! dpkg-query -W -f='${Status}' "$word" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$word")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${options[@]}" \
    "${missing[@]}" >/dev/null
}
