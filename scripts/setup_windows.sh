#!/usr/bin/env bash
# The Windows tests' set-up (setup.sh all runs it): the 32-bit DLL runs under Wine,
# which needs the i386 architecture, Wine, and where this machine cannot run i386
# code itself, an i386 emulator registered with binfmt_misc. Whatever of that
# cannot be had makes those tests fail with the reason (ZYL_SKIP_WINE=1 skips
# them on purpose); the set-up of the rest goes on. Each step checks before it
# acts, so a set-up machine costs a few dpkg queries and one run of the i386 loader.
set -euo pipefail
# shellcheck source=apt_packages.sh
. "$(dirname "$0")/apt_packages.sh"

windows_packages=(wine wine32:i386)

readonly BINFMT=/proc/sys/fs/binfmt_misc
readonly BINFMT_NAME=zyltorm-i386
readonly EMULATOR=/usr/local/libexec/zyltorm/qemu-i386
# The i386 ELF header as binfmt_misc matches it (the kernel decodes the escapes).
readonly I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
readonly I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

runs_i386() { /lib/ld-linux.so.2 --version >/dev/null 2>&1; }

setup_wine() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture"
    dpkg --add-architecture i386 || return 1
    apt_updated=0  # the i386 package lists are not there yet
  fi
  local missing
  mapfile -t missing < <(missing_packages "${windows_packages[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  install_packages "${missing[@]}"
}

# The machine's own Debian archive (URI and key) for the distribution's suite, from
# its apt sources in either format: only that archive is reachable here.
machine_archive() {
  python3 - "$1" <<'EOF'
import glob, re, sys
suite = sys.argv[1]

def deb822():
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for block in open(path).read().split("\n\n"):
            fields = {}
            for line in block.splitlines():
                if line.startswith("#") or line[:1].isspace() or ":" not in line:
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
            if fields.get("enabled", "yes").lower() != "no":
                yield fields

def one_line():
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            m = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)", line.split("#", 1)[0].strip())
            if m:
                key = re.search(r"signed-by=(\S+)", m.group(1) or "")
                yield {"types": "deb", "uris": m.group(2), "suites": m.group(3),
                       "signed-by": key.group(1) if key else ""}

for f in list(deb822()) + list(one_line()):
    if "deb" in f.get("types", "").split() and suite in f.get("suites", "").split():
        key = f.get("signed-by", "")
        if not key.startswith("/"):
            key = "/usr/share/keyrings/debian-archive-keyring.gpg"
        print(f["uris"].split()[0], key)
        break
EOF
}

# qemu-user's i386 emulator, unpacked from the package of the distribution's
# backports suite (or of its own suite if that one is recent enough): bookworm's
# qemu 7.2 makes every Wine start cost about 50 s of CPU, 10.x about 3 s. A private
# apt configuration fetches it, so the machine's sources and lists stay as they are.
fetch_emulator() {
  local codename arch archive uri key work suite deb version
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  arch=$(dpkg --print-architecture)
  archive=$(machine_archive "$codename")
  [ -n "$codename" ] && [ -n "$archive" ] || { echo "setup: no Debian archive for '$codename' in the apt sources" >&2; return 1; }
  read -r uri key <<<"$archive"
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/deb"
  {
    echo "deb [signed-by=$key] $uri $codename-backports main"
    echo "deb [signed-by=$key] $uri $codename main"
  } >"$work/sources.list"
  local apt=(apt-get -qq -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Architectures::="$arch"
    -o APT::Sandbox::User=root)
  echo "setup: fetching qemu-user from $uri ($codename-backports)"
  if ! "${apt[@]}" update; then rm -rf "$work"; return 1; fi
  for suite in "$codename-backports" "$codename"; do
    (cd "$work/deb" && "${apt[@]}" download "qemu-user/$suite" 2>/dev/null) || continue
    deb=$(ls "$work"/deb/qemu-user_*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    if [ "$(echo "${version#*:}" | cut -d. -f1)" -ge 9 ]; then
      dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/bin/qemu-i386 &&
        install -D -m 0755 "$work/usr/bin/qemu-i386" "$EMULATOR"
      rm -rf "$work"
      [ -x "$EMULATOR" ] && echo "setup: installed qemu-i386 $version" && return 0
      return 1
    fi
    echo "setup: qemu-user $version of $suite would make every Wine start take about a minute" >&2
    rm -f "$deb"
  done
  rm -rf "$work"
  return 1
}

# Where the kernel cannot run i386 code (no IA-32 emulation: "Exec format error"),
# register the emulator for i386 ELF files. The F flag makes the kernel open it now,
# so it serves in every mount namespace and chroot; the registration lasts until
# the next boot, and this script renews it.
setup_i386() {
  runs_i386 && return 0
  if [ ! -e "$BINFMT/register" ]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" || return 1
  fi
  if [ -e "$BINFMT/$BINFMT_NAME" ]; then
    echo 1 >"$BINFMT/$BINFMT_NAME"
  else
    [ -x "$EMULATOR" ] || fetch_emulator || return 1
    printf '%s' ":$BINFMT_NAME:M::$I386_MAGIC:$I386_MASK:$EMULATOR:F" >"$BINFMT/register" || return 1
    echo "setup: registered $EMULATOR for i386 programs"
  fi
  runs_i386
}

if [ "$(id -u)" -ne 0 ] && { [ -n "$(missing_packages "${windows_packages[@]}")" ] || ! runs_i386; }; then
  echo "setup: the Windows tests will fail (ZYL_SKIP_WINE=1 skips them): Wine and i386 support need root to install" >&2
elif ! setup_wine; then
  echo "setup: the Windows tests will fail (ZYL_SKIP_WINE=1 skips them): Wine (${windows_packages[*]}) could not be installed" >&2
elif ! setup_i386; then
  echo "setup: the Windows tests will fail (ZYL_SKIP_WINE=1 skips them): this machine cannot run i386 programs (no emulator could be set up)" >&2
fi
exit 0
