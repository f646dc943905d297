#!/usr/bin/env bash
# Installs every build and test dependency of the plug-in on a Debian machine
# (12 or later), skipping what is already there. Safe to run again.
#
#   bash tools/bootstrap.sh [GROUP...] [--yyjson-source DIR]
#
# Without arguments it installs what the README's two commands need. The
# optional groups add what only CI's extra checks use:
#   cross          cross compilers and user-mode emulation for arm64 and
#                  32-bit ARM (tools/cross.sh)
#   fresh-machine  debootstrap, to make a new Debian root (tools/fresh_machine.sh)
#   lint           clang-format and clang-tidy (tools/format.sh, tools/tidy.sh)
# --yyjson-source DIR unpacks the yyjson 0.10 source tree into DIR, from
# Debian 13's source package, checked against a pinned checksum.
#
# yyjson 0.10 is not in Debian 12; there it comes from Debian 13's packages,
# fetched with a private apt configuration that leaves the system's own
# sources untouched, from the Debian archive those sources name
# (LVEMBY_DEBIAN_MIRROR=URL names another; see tools/debian_archive.sh).
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  clang
  libclang-rt-dev
  binutils
  pkg-config
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libcurl4-openssl-dev
  libssl-dev
  ca-certificates
  openssl
  python3
  time
  libutf8proc-dev
  valgrind
)
cross_packages=(
  g++-aarch64-linux-gnu
  g++-arm-linux-gnueabihf
  qemu-user
  googletest
  xz-utils
)
fresh_machine_packages=(
  debootstrap
  util-linux
)
# Debian 12's are version 14, the one the layout of .clang-format is checked with.
lint_packages=(
  clang-format
  clang-tidy
)
yyjson_min=0.10

# The yyjson source package of Debian 13 and the checksum its original
# tarball must have (the signed Sources index must list the same one).
yyjson_src_version=0.10.0+ds-1
yyjson_orig=yyjson_0.10.0+ds.orig.tar.xz
yyjson_orig_sha256=ae6fde69a193e10afab426ef13f113d6903446405f9db9ee98bfb572bd6c961a

# The archive Debian 13's packages come from: the machine's own, from its APT
# sources, or LVEMBY_DEBIAN_MIRROR.
# shellcheck source=tools/debian_archive.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian_archive.sh"
trixie_mirror=""

usage() {
  echo "usage: bash tools/bootstrap.sh [cross] [fresh-machine] [lint] [--yyjson-source DIR]" >&2
  exit 2
}

yyjson_source_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    cross) packages+=("${cross_packages[@]}") ;;
    fresh-machine) packages+=("${fresh_machine_packages[@]}") ;;
    lint) packages+=("${lint_packages[@]}") ;;
    --yyjson-source)
      [ $# -ge 2 ] || usage
      yyjson_source_dir=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "bootstrap: run as root or install sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi

# One scratch folder for the whole run, removed however the script ends.
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

version_at_least() { # $1 >= $2 in Debian version order
  dpkg --compare-versions "$1" ge "$2"
}

# apt-get as root, waiting for another package manager to finish instead of
# failing on its lock.
apt_root() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    apt_root update -qq
    apt_updated=1
  fi
}

install_debian_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    installed "$p" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "bootstrap: Debian packages already installed"
    return
  fi
  echo "bootstrap: installing ${missing[*]}"
  apt_update_once
  apt_root install -y -qq --no-install-recommends "${missing[@]}"
}

# The private apt configuration for Debian 13 ("trixie"): its own sources,
# lists and cache in the scratch folder. Filled by trixie_apt_init.
trixie_opts=()
trixie_apt_init() {
  [ "${#trixie_opts[@]}" -eq 0 ] || return 0
  trixie_mirror=$(debian_archive bootstrap) || exit 1
  local dir=$scratch/trixie
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc/sources.list.d" \
           "$dir/etc/preferences.d"
  local signed="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
  printf '%s\n' "deb $signed $trixie_mirror trixie main" \
                "deb-src $signed $trixie_mirror trixie main" > "$dir/etc/sources.list"
  trixie_opts=(
    -o "Dir::Etc::SourceList=$dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$dir/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  echo "bootstrap: reading Debian 13's package lists"
  apt-get "${trixie_opts[@]}" -qq update
}

yyjson_ok() {
  installed libyyjson-dev || return 1
  version_at_least "$(dpkg-query -W -f='${Version}' libyyjson-dev)" "$yyjson_min"
}

# Downloads libyyjson0 and libyyjson-dev from Debian 13 and installs them.
# Both depend only on libc6.
install_yyjson_from_trixie() {
  trixie_apt_init
  local debs=$scratch/debs
  mkdir -p "$debs"
  echo "bootstrap: fetching yyjson from Debian 13"
  (cd "$debs" && apt-get "${trixie_opts[@]}" -qq download libyyjson0 libyyjson-dev)
  apt_root install -y -qq --no-install-recommends "$debs"/*.deb >/dev/null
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
    apt_root install -y -qq libyyjson-dev
  else
    install_yyjson_from_trixie
  fi
  yyjson_ok || { echo "bootstrap: yyjson $yyjson_min could not be installed" >&2; exit 1; }
}

# The stanza of yyjson $yyjson_src_version in Debian 13's signed Sources index.
indexed_stanza() {
  apt-cache "${trixie_opts[@]}" showsrc yyjson |
    awk -v RS= -v v="$yyjson_src_version" 'index($0 "\n", "\nVersion: " v "\n") {print; exit}'
}

# The index's sha256 of the original tarball, and the pool folder holding it.
indexed_orig_sha256() {
  awk -v f="$yyjson_orig" '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && $3 == f {print $1; exit}'
}
indexed_directory() {
  awk '/^Directory:/ {print $2; exit}'
}

# Unpacks the yyjson source tree into $1 (its src/ holds yyjson.c). The
# tarball is downloaded by apt's own fetcher, which refuses it unless it has
# the pinned checksum; that checksum must also be the index's.
fetch_yyjson_source() {
  local dest=$1
  if [ -f "$dest/src/yyjson.c" ] && [ "$(cat "$dest/.orig-sha256" 2>/dev/null)" = "$yyjson_orig_sha256" ]; then
    echo "bootstrap: yyjson source already in $dest"
    return
  fi
  trixie_apt_init
  local stanza indexed directory
  stanza=$(indexed_stanza)
  indexed=$(indexed_orig_sha256 <<<"$stanza")
  directory=$(indexed_directory <<<"$stanza")
  if [ "$indexed" != "$yyjson_orig_sha256" ] || [ -z "$directory" ]; then
    echo "bootstrap: Debian 13's index lists ${indexed:-no} sha256 for $yyjson_orig, expected $yyjson_orig_sha256" >&2
    exit 1
  fi
  echo "bootstrap: fetching $yyjson_orig from Debian 13's source package"
  /usr/lib/apt/apt-helper "${trixie_opts[@]}" -qq download-file \
    "$trixie_mirror/$directory/$yyjson_orig" "$scratch/$yyjson_orig" "SHA256:$yyjson_orig_sha256"
  echo "$yyjson_orig_sha256  $scratch/$yyjson_orig" | sha256sum --check --quiet
  if [ -d "$dest" ] && [ -n "$(ls -A "$dest")" ] && [ ! -f "$dest/.orig-sha256" ]; then
    echo "bootstrap: $dest is not empty and holds no yyjson source of ours; not touching it" >&2
    exit 1
  fi
  rm -rf --one-file-system -- "$dest"
  mkdir -p "$dest"
  tar -xJf "$scratch/$yyjson_orig" -C "$dest" --strip-components=1
  echo "$yyjson_orig_sha256" > "$dest/.orig-sha256"
  echo "bootstrap: yyjson source in $dest"
}

install_debian_packages
install_yyjson
if [ -n "$yyjson_source_dir" ]; then
  fetch_yyjson_source "$yyjson_source_dir"
fi
echo "bootstrap: done"
