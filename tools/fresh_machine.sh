#!/usr/bin/env bash
# Checks the README's "Two commands" on a brand-new machine: makes a minimal
# Debian 12 root with debootstrap, copies the checkout in (git archive HEAD,
# so only what is committed), and runs, as root inside it, exactly what a
# newcomer types:
#
#   bash tools/demo.sh
#   bash tools/test.sh
#
# printing each one's exit status and duration. It fails when either fails.
# Every package is downloaded afresh: nothing is cached from an earlier run,
# so a missing install step cannot hide.
#
# /proc, a minimal /dev and /dev/pts are mounted only inside a private mount
# and PID namespace (unshare), so no mount and no process outlives the
# check; the root is removed with rm --one-file-system on every way out.
# Without root rights, namespaces, a Debian archive in the machine's APT
# sources (or LVEMBY_DEBIAN_MIRROR) or network to it the check says so and is
# skipped (exit 0, a "SKIPPED" line).
#
# Logs of the two commands go to build/fresh-machine/. The root is made from
# the Debian archive this machine's APT sources name, which the root's own
# sources then name too; LVEMBY_DEBIAN_MIRROR=URL names another.
set -euo pipefail
# shellcheck source=tools/debian_archive.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian_archive.sh"

say() { echo "fresh-machine: $*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}

# Mounts the kernel file systems of the root (in the private namespace) and
# runs the two commands in it. Its exit status is 1 when either failed.
inside() { # inside ROOT CHECKOUT LOGDIR
  local root=$1 checkout=$2 logs=$3
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
  local d
  for d in null zero full random urandom tty; do
    touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"

  # A newcomer's login shell: root's home, the usual PATH, and the proxy
  # settings of this machine if it has any.
  local env=(HOME=/root LANG=C.UTF-8 TERM=dumb
             PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!v:-}" ] || env+=("$v=${!v}")
  done

  local failed=0 cmd name start status
  for cmd in "bash tools/demo.sh" "bash tools/test.sh"; do
    name=${cmd#bash tools/}
    name=${name%.sh}
    say "running '$cmd' in $checkout (log: $logs/$name.log)"
    start=$(date +%s)
    status=0
    chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c "cd '$checkout' && $cmd" \
      </dev/null >"$logs/$name.log" 2>&1 || status=$?
    say "'$cmd': exit status $status after $(($(date +%s) - start)) s"
    if [ "$status" -ne 0 ]; then
      failed=1
      say "last lines of '$cmd':"
      tail -n 40 "$logs/$name.log" | sed 's/^/    /'
    else
      grep -E '^(Demo: |[0-9]+% tests passed)' "$logs/$name.log" | sed 's/^/    /' || true
    fi
  done
  return "$failed"
}

# True when the archive's Release file for bookworm can be fetched.
archive_reachable() {
  python3 - "$1/dists/bookworm/InRelease" <<'EOF' >/dev/null 2>&1
import sys, urllib.request
urllib.request.urlopen(sys.argv[1], timeout=20).read(1)
EOF
}

main() {
  cd "$(dirname "$0")/.."
  local top=$PWD
  [ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot and mounts); this user is $(id -un)"
  local mirror
  mirror=$(debian_archive fresh-machine) ||
    skip "no Debian archive to make the root from (see above)"
  command -v python3 >/dev/null || skip "python3 is needed to probe the Debian archive"
  archive_reachable "$mirror" || skip "no network to the Debian archive ($mirror)"
  unshare --mount --pid --fork --propagation private true 2>/dev/null ||
    skip "no rights to make a private mount and PID namespace (unshare failed)"
  bash tools/bootstrap.sh fresh-machine >/dev/null

  local logs=$top/build/fresh-machine
  mkdir -p "$logs"
  # Global, not local: the EXIT trap runs after main has returned.
  work=$(mktemp -d /var/tmp/lvemby-fresh.XXXXXX)
  # The namespace is gone once unshare has returned, so nothing is mounted
  # below $work here; --one-file-system guards against it all the same.
  trap 'rm -rf --one-file-system -- "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local root=$work/root

  say "debootstrap --variant=minbase bookworm ($mirror)"
  local start
  start=$(date +%s)
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
    tail -n 20 "$logs/debootstrap.log" | sed 's/^/    /'
    say "FAILED: debootstrap did not make a root"
    exit 1
  fi
  say "new root made in $(($(date +%s) - start)) s"

  local checkout=/root/corvane-lumiview-emby-client
  mkdir -p "$root$checkout"
  git -C "$top" archive --format=tar HEAD | tar -x -C "$root$checkout"
  say "checkout of $(git -C "$top" rev-parse --short HEAD) copied to $checkout"

  local status=0
  unshare --mount --pid --fork --kill-child --propagation private -- \
    bash "$top/tools/fresh_machine.sh" --inside "$root" "$checkout" "$logs" || status=$?
  if [ "$status" -ne 0 ]; then
    say "FAILED: the README's two commands do not both pass on a fresh Debian 12"
    exit 1
  fi
  say "passed: both commands succeed on a fresh Debian 12"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
else
  main "$@"
fi
