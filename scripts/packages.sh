# Sourced by the scripts that build and run things: installs Debian packages
# that are missing, when we may (root with apt-get).
#
#   ensure_packages PKG...   0 when all are there afterwards; 1, with the list
#                            of what is missing on stderr, when they cannot be
#                            installed here

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}" >&2
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null && return 0
  fi
  echo "missing packages (install them with apt-get): ${missing[*]}" >&2
  return 1
}
