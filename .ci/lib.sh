# Shared by .ci/run and its steps.

# Installs the Debian packages among "$@" that are not installed yet.
need_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -z "${TAGTRIM_APT_UPDATED:-}" ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -q
    export TAGTRIM_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}
