# shellcheck shell=bash
# Sourced by tools/bootstrap.sh and tools/fresh_machine.sh: the Debian
# archive the scripts fetch from is the one this machine's APT sources name,
# so they follow the mirror or proxy its user has configured. No archive
# address is written into the scripts.
#
# LVEMBY_DEBIAN_MIRROR=URL names the archive instead (for a machine whose
# sources name none, or to try another mirror).

# Prints the URL of the first Debian archive in the APT sources under ETC
# (default /etc/apt): sources.list, then sources.list.d/*.list and *.sources
# in the order apt reads them, in the one-line form ("deb [OPTIONS] URL SUITE
# COMPONENT...") and the deb822 form ("Types:", "URIs:", "Suites:",
# "Components:", "Enabled:"). A source counts when it is of type deb, names a
# Debian release by codename or alias as a suite (not -updates or -security)
# and carries the component main. Prints nothing when none does.
debian_archive_from_sources() { # debian_archive_from_sources [ETC]
  local etc=${1:-/etc/apt} f files=() parts=()
  [ ! -f "$etc/sources.list" ] || files+=("$etc/sources.list")
  for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
    [ ! -f "$f" ] || parts+=("$f")
  done
  # apt reads the parts in the order of their names, whatever their form.
  if [ "${#parts[@]}" -gt 0 ]; then
    mapfile -t -O "${#files[@]}" files < <(printf '%s\n' "${parts[@]}" | LC_ALL=C sort)
  fi
  [ "${#files[@]}" -gt 0 ] || return 0
  awk '
    BEGIN {
      split("buster bullseye bookworm trixie forky duke sid " \
            "oldoldstable oldstable stable testing unstable", r, " ")
      for (i in r) release[r[i]] = 1
    }
    function has(list, word,   n, w, i) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function names_release(list,   n, w, i) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] in release) return 1
      return 0
    }
    function first_uri(list,   n, w, i) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] != "" && w[i] !~ /^cdrom:/) return w[i]
      return ""
    }
    function found(uri) {
      sub(/\/+$/, "", uri)
      print uri
      done = 1
      exit
    }
    # The deb822 stanza read so far, judged at its end.
    function stanza_end(   uri) {
      if (tolower(field["enabled"]) != "no" && has(field["types"], "deb") &&
          names_release(field["suites"]) && has(field["components"], "main")) {
        uri = first_uri(field["uris"])
        if (uri != "") found(uri)
      }
      delete field
      key = ""
    }
    FNR == 1 {
      if (deb822) stanza_end()
      deb822 = FILENAME ~ /\.sources$/
      key = ""
    }
    deb822 {
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { stanza_end(); next }
      if ($0 ~ /^[ \t]/) {
        if (key != "") field[key] = field[key] " " $0
        next
      }
      i = index($0, ":")
      if (i == 0) next
      key = tolower(substr($0, 1, i - 1))
      field[key] = substr($0, i + 1)
      sub(/^[ \t]+/, "", field[key])
      sub(/[ \t]+$/, "", field[key])
      next
    }
    {
      sub(/#.*/, "")
      if ($1 != "deb") next
      n = 2
      if ($n ~ /^\[/) {
        while (n <= NF && $n !~ /\]$/) n++
        n++
      }
      uri = $n
      if (uri == "" || uri ~ /^cdrom:/ || !($(n + 1) in release)) next
      for (i = n + 2; i <= NF; i++) if ($i == "main") found(uri)
    }
    END { if (deb822 && !done) stanza_end() }
  ' "${files[@]}"
}

# Prints the archive to fetch from: LVEMBY_DEBIAN_MIRROR when set, else the
# machine's own (debian_archive_from_sources). Without either it says how to
# name one, under the prefix $1, and fails.
debian_archive() { # debian_archive PREFIX
  if [ -n "${LVEMBY_DEBIAN_MIRROR:-}" ]; then
    echo "${LVEMBY_DEBIAN_MIRROR%/}"
    return 0
  fi
  local archive
  archive=$(debian_archive_from_sources /etc/apt)
  if [ -z "$archive" ]; then
    {
      echo "$1: no Debian archive in this machine's APT sources (/etc/apt/sources.list,"
      echo "$1: /etc/apt/sources.list.d/): none is a deb source of a Debian release with main."
      echo "$1: Name the archive with LVEMBY_DEBIAN_MIRROR=URL (the folder holding dists/)."
    } >&2
    return 1
  fi
  echo "$archive"
}
