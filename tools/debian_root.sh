# Sourced by tools/pythons.sh and tools/aarch64.sh: the life of a Debian root
# under build/ in which the checkout is built and tested. The caller sets
# `project` (the checkout) and `root` (the root's directory), and makes the
# root itself with debootstrap when root_needs_making says so.

# apt_install PACKAGE...: the host's Debian packages, installed quietly.
apt_install() {
  echo "== installing $* (apt-get)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# mounts_under DIR: the mount points at or below DIR, deepest first.
mounts_under() {
  awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

# lock_root: one run at a time per root, waiting for another one: a second
# run would stack its mounts on the first one's and unmount them under it.
lock_root() {
  mkdir -p "$(dirname "$root")"
  exec 9>"$root.lock"
  flock -n 9 || { echo "== waiting for another run on $root"; flock 9; }
}

# root_needs_making DESCRIPTION: false when $root is a finished root of that
# description (the marker that mark_root_made writes once it is complete);
# otherwise removes the unfinished or outdated root, makes sure debootstrap is
# installed, and is true.
root_needs_making() {
  [[ -f "$root/.tavrik-root" && "$(cat "$root/.tavrik-root")" == "$1" ]] && return 1
  if [[ -e "$root" ]]; then
    # A root with something mounted in it cannot be removed safely: the bound
    # checkout would be deleted with it.
    if [[ -n "$(mounts_under "$root")" ]]; then
      echo "!! $root is unfinished or outdated but has mounts in it:" >&2
      mounts_under "$root" >&2
      exit 1
    fi
    echo "== removing the unfinished or outdated root $root"
    rm -rf --one-file-system "$root" || exit 1
  fi
  # Called as a condition, where set -e does not apply: failures exit here.
  command -v debootstrap >/dev/null 2>&1 || apt_install debootstrap || exit 1
  : >"$root.debootstrap.log"
  return 0
}

# mark_root_made DESCRIPTION: records that $root is complete.
mark_root_made() {
  printf '%s' "$1" >"$root/.tavrik-root"
}

# debootstrap_logged STAGE ARG...: runs ARG... (a debootstrap stage) with its
# output in $root.debootstrap.log, which is shown when it fails.
debootstrap_logged() {
  local stage=$1
  shift
  "$@" >>"$root.debootstrap.log" 2>&1 || {
    echo "!! debootstrap ($stage) failed; its log is $root.debootstrap.log" >&2
    tail -n 30 "$root.debootstrap.log" >&2
    exit 1
  }
}

# enter_root: mounts /proc, /sys and /dev in the root, binds the checkout and
# the data folder at their own absolute paths, copies in the host's resolver
# configuration and CA bundle (with a pip configuration that names only that
# bundle), and unmounts everything on exit, failure or interrupt included.
# Sets `data`, the data folder's absolute path.
enter_root() {
  mounted=()
  trap leave_root EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  # /dev with its submounts (/dev/shm, /dev/pts); as a slave, so that
  # unmounting it here does not reach the host's.
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
  mount --make-rslave "$root/dev"
  bind_in_root "$project"
  # The data folder (TAVRIK_DATA, by default ../shared/data beside the
  # checkout) is usually outside the checkout: bind it too and name it by its
  # absolute path inside (a relative TAVRIK_DATA is taken from the checkout,
  # as tests/datadir.py does).
  data=${TAVRIK_DATA:-../shared/data}
  [[ "$data" == /* ]] || data=$project/$data
  data=$(realpath -m "$data")
  if [[ -d "$data" && "$data" != "$project"/* ]]; then
    bind_in_root "$data"
  fi
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  printf '[global]\ncert = /etc/ssl/certs/ca-certificates.crt\n' >"$root/etc/pip.conf"
}

# bind_in_root SOURCE: SOURCE at the same absolute path inside the root.
bind_in_root() {
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounted+=("$root$1")
}

leave_root() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" ||
      echo "!! could not unmount ${mounted[i]}" >&2
  done
}

# root_env TAG NAME...: in `env_vars`, the clean environment of a run in the
# root (the host's pip settings, whose find-links name folders the root lacks,
# stay outside), its venvs tagged TAG (see tools/dev.sh), with each of the
# variables NAME passed on when set.
root_env() {
  local name
  env_vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
            PIP_DISABLE_PIP_VERSION_CHECK=1 TAVRIK_VENV_TAG="$1" TAVRIK_DATA="$data")
  shift
  for name in "$@"; do
    [[ -z "${!name+x}" ]] || env_vars+=("$name=${!name}")
  done
}
