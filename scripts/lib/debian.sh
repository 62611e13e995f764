# shellcheck shell=bash
# What the scripts need to know about the Debian release they run on. Source it.
#   debian_codename   prints "bookworm" (Debian 12) or "trixie" (Debian 13); on any other
#                     system says so on standard error and fails
#   release_versions  sets boost_version and clang_version: the versioned package names of
#                     this release's Boost (Debian 12's default Boost is 1.74, which has no
#                     Boost.URL) and of the clang the fuzz tier builds with; and
#                     hardening_check_package, the package that ships hardening-check

debian_codename() {
  local id="" codename="" pretty=""
  if [[ -r /etc/os-release ]]; then
    # shellcheck disable=SC1091
    id=$(. /etc/os-release && echo "${ID:-}")
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    pretty=$(. /etc/os-release && echo "${PRETTY_NAME:-}")
  fi
  if [[ $id == debian && ($codename == bookworm || $codename == trixie) ]]; then
    echo "$codename"
    return 0
  fi
  echo "unsupported system '${pretty:-unknown (no /etc/os-release)}': the scripts support Debian 12 (bookworm) and Debian 13 (trixie)" >&2
  return 1
}

release_versions() {
  case $(debian_codename) in
    bookworm) boost_version=1.81 clang_version=14 ;;
    trixie) boost_version=1.83 clang_version=19 ;;
    *) return 1 ;;
  esac
  # devscripts ships it on Debian 12; later releases may have it on its own.
  hardening_check_package=devscripts
  if apt-cache show --no-all-versions hardening-check >/dev/null 2>&1; then
    hardening_check_package=hardening-check
  fi
}

# The release's number: 12 or 13.
debian_version_id() {
  debian_codename >/dev/null || return 1
  (. /etc/os-release && echo "$VERSION_ID")
}
