#!/usr/bin/env bash
# Installs every build and test dependency of the plug-in on a Debian machine
# (12 or later), skipping what is already there. Safe to run again.
#
# yyjson 0.10 is not in Debian 12; there it comes from Debian 13's packages,
# fetched with a private apt configuration that leaves the system's own
# sources untouched.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev binutils pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev ca-certificates openssl python3 time libutf8proc-dev
)
yyjson_min=0.10

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "bootstrap: run as root or install sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

version_at_least() { # $1 >= $2 in Debian version order
  dpkg --compare-versions "$1" ge "$2"
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
}

install_debian_packages() {
  local missing=()
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "bootstrap: Debian packages already installed"
    return
  fi
  echo "bootstrap: installing ${missing[*]}"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
}

yyjson_ok() {
  installed libyyjson-dev || return 1
  version_at_least "$(dpkg-query -W -f='${Version}' libyyjson-dev)" "$yyjson_min"
}

# Downloads libyyjson0 and libyyjson-dev from Debian 13 ("trixie") into a
# scratch folder and installs them with dpkg. Both depend only on libc6.
install_yyjson_from_trixie() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc/sources.list.d" \
           "$dir/etc/preferences.d" "$dir/debs"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$dir/etc/sources.list"
  local opts=(
    -o "Dir::Etc::SourceList=$dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$dir/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  echo "bootstrap: fetching yyjson from Debian 13"
  apt-get "${opts[@]}" -qq update
  (cd "$dir/debs" && apt-get "${opts[@]}" -qq download libyyjson0 libyyjson-dev)
  "${sudo_cmd[@]}" dpkg -i "$dir"/debs/*.deb >/dev/null
}

install_yyjson() {
  if yyjson_ok; then
    echo "bootstrap: yyjson $(dpkg-query -W -f='${Version}' libyyjson-dev) already installed"
    return
  fi
  # A release that carries yyjson 0.10 in its own sources installs it plainly.
  apt_update_once
  local candidate
  candidate=$(apt-cache policy libyyjson-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && version_at_least "$candidate" "$yyjson_min"; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libyyjson-dev
  else
    install_yyjson_from_trixie
  fi
  yyjson_ok || { echo "bootstrap: yyjson $yyjson_min could not be installed" >&2; exit 1; }
}

install_debian_packages
install_yyjson
echo "bootstrap: done"
