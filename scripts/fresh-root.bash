# A clean Debian 12 root from the Debian mirror, and commands run inside it
# as its root; sourced by scripts/fresh-check and scripts/package-check.
#
# Needs root: mmdebstrap makes the root, and bubblewrap started as root gives
# the commands a real root inside it (the whole of root's powers, in mount,
# PID, IPC and UTS namespaces of their own; the machine's network unless
# asked otherwise, a /dev of their own with /dev/net/tun bound in for the
# browsers' private network). When NODE_EXTRA_CA_CERTS names a CA bundle (a
# machine that reaches the registry through a proxy of its own), a copy goes
# into the root and the variable is set there too; nothing else of this
# machine's set-up does.
#
# Kept between runs in FRESH_CHECK_CACHE (default
# /var/cache/rate-crawler-fresh-check):
#   base-*.tar   the root as mmdebstrap made it (made again when older than a
#                week, or with FRESH_CHECK_REFRESH=1)
#   apt/         the packages apt fetched inside (apt checks them as ever)
#   npm/         npm's cache (npm ci checks every package's integrity hash)
# The root itself is made in FRESH_CHECK_WORK (default /var/tmp) and removed
# when the script exits; KEEP=1 keeps it (its path is printed).

fresh_cache=${FRESH_CHECK_CACHE:-/var/cache/rate-crawler-fresh-check}
fresh_mirror=http://deb.debian.org/debian
fresh_sources=("deb $fresh_mirror bookworm main"
               "deb $fresh_mirror bookworm-updates main"
               "deb http://deb.debian.org/debian-security bookworm-security main")
# The smallest Debian system (Essential and "required" packages: what
# debootstrap's minbase makes), and what the user needed to get the clone;
# nothing of the project's own list.
fresh_variant=required
fresh_include=ca-certificates,git,sudo

fresh_now() { date +%s%N; }
fresh_seconds() { printf '%d.%d' $(($1 / 1000000000)) $(($1 % 1000000000 / 100000000)); }

# Makes the root in $fresh_root (its parent $fresh_work goes at exit) and
# sets $fresh_made_base to how the base was had. $1 names the caller in
# its messages.
fresh_root_make() {
  local who=$1 tool package key base t0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$who: needs root (mmdebstrap, and bubblewrap as root)" >&2
    exit 2
  fi
  for tool in mmdebstrap bwrap; do
    if ! command -v "$tool" >/dev/null; then
      package=$tool
      [[ $tool == bwrap ]] && package=bubblewrap
      echo "$who: installing $package" >&2
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >&2
    fi
  done

  mkdir -p "$fresh_cache/apt/partial" "$fresh_cache/npm"
  key=$(printf '%s\n' "${fresh_sources[@]}" "$fresh_variant" "$fresh_include" | sha256sum | cut -c1-12)
  base=$fresh_cache/base-$key.tar
  fresh_made_base="cached"
  if [[ -n "${FRESH_CHECK_REFRESH-}" || ! -s "$base" ||
        -n $(find "$base" -mmin +$((7 * 24 * 60)) 2>/dev/null) ]]; then
    echo "$who: making the base root from $fresh_mirror" >&2
    t0=$(fresh_now)
    # A name of its own: checks that start together each make theirs.
    local new=${base%.tar}.new.$$.tar
    printf '%s\n' "${fresh_sources[@]}" |
      mmdebstrap --quiet --variant="$fresh_variant" --include="$fresh_include" bookworm \
        "$new" - >&2 || { rm -f "$new"; return 1; }
    mv "$new" "$base"
    fresh_made_base="made in $(fresh_seconds $(($(fresh_now) - t0))) s"
  fi

  fresh_work=$(mktemp -d "${FRESH_CHECK_WORK:-/var/tmp}/$who.XXXXXX")
  fresh_root=$fresh_work/root
  fresh_who=$who
  trap fresh_root_cleanup EXIT

  mkdir "$fresh_root"
  tar -C "$fresh_root" -xf "$base"
  chmod 1777 "$fresh_root/tmp"
  # What the installer writes and mmdebstrap leaves out.
  echo fresh-check >"$fresh_root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tfresh-check\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$fresh_root/etc/hosts"
  cp -L /etc/resolv.conf "$fresh_root/etc/resolv.conf"
  mkdir -p "$fresh_root/root/.npm"

  fresh_env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
             PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  if [[ -n "${NODE_EXTRA_CA_CERTS-}" && -r "$NODE_EXTRA_CA_CERTS" ]]; then
    mkdir -p "$fresh_root/usr/local/share/fresh-check"
    cp "$NODE_EXTRA_CA_CERTS" "$fresh_root/usr/local/share/fresh-check/ca.crt"
    fresh_env+=(NODE_EXTRA_CA_CERTS=/usr/local/share/fresh-check/ca.crt)
  fi
}

fresh_root_cleanup() {
  if [[ -n ${fresh_private_apt-} ]]; then fresh_apt_keep; fi
  if [[ -n "${KEEP-}" ]]; then
    echo "$fresh_who: root kept in $fresh_root" >&2
  else
    rm -rf --one-file-system "$fresh_work"
  fi
}

# Gives the root an apt cache of its own, so that it does not wait for (or
# fail on) the lock of another check's apt in the shared one: hard links to
# the shared cache's packages, and new ones linked back at exit.
fresh_apt_private() {
  local archives=$fresh_root/var/cache/apt/archives
  mkdir -p "$archives/partial"
  find "$fresh_cache/apt" -maxdepth 1 -name '*.deb' -exec ln -f -t "$archives" {} +
  fresh_private_apt=1
}

fresh_apt_keep() {
  find "$fresh_root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' \
    -exec ln -t "$fresh_cache/apt" {} + 2>/dev/null || true
}

# fresh_inside DIR COMMAND [BWRAP-OPTION...]: runs COMMAND with bash in DIR
# inside the root, in a clean environment. /proc is mounted inside rather
# than by bubblewrap, which covers parts of it: a /proc with parts covered
# keeps an unprivileged bubblewrap inside (a test's) from mounting its own.
fresh_inside() {
  local dir=$1 cmd=$2 apt=()
  shift 2
  [[ -n ${fresh_private_apt-} ]] || apt=(--bind "$fresh_cache/apt" /var/cache/apt/archives)
  bwrap --bind "$fresh_root" / \
    --dev /dev --perms 1777 --tmpfs /dev/shm \
    --perms 0755 --dir /dev/net --dev-bind /dev/net/tun /dev/net/tun \
    --ro-bind /sys /sys --tmpfs /run \
    "${apt[@]}" --bind "$fresh_cache/npm" /root/.npm \
    --unshare-pid --unshare-ipc --unshare-uts --hostname fresh-check \
    --die-with-parent --chdir "$dir" "$@" \
    -- /bin/sh -c 'mount -t proc proc /proc && exec "$@"' sh \
    /usr/bin/env -i "${fresh_env[@]}" /bin/bash -c "$cmd"
}
