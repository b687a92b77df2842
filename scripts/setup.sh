#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine (run as root).
# Idempotent and quick when everything is already there: apt is only touched when a
# package is missing, and each package installed is named.
#
#   setup.sh [MODE]...   (default: all)
#     build    the plain build: make build, make demo, make install
#     bench    the benchmarks' libraries too: Google Benchmark (make bench)
#     node     Node.js and the npm packages of the Sparkplug B host that the
#              Sparkplug tests and benchmark run (tests/zylgate/sparkplug; make bench)
#     cross    the MinGW-w64 cross build of the Windows DLLs (make build-win)
#     fuzz     clang and its fuzzer runtime (make build-fuzz)
#     package  what CPack needs for the .deb (make package, make deb)
#     all      all of these and the Windows tests' Wine (make test, make setup;
#              that part is setup_windows.sh)
#
# Only `all` changes the machine beyond packages of its own architecture, for the
# Windows tests: see setup_windows.sh.
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3 python3-pytest
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcli11-dev
  libtomlplusplus-dev libsqlite3-dev libmicrohttpd-dev
  libmosquitto-dev
  # zylgate's Sparkplug B payloads: protoc and the protobuf library.
  libprotobuf-dev protobuf-compiler
  # zylgate's Modbus TCP server (and the benchmarks' yardstick beside the driver).
  libmodbus-dev
  # The broker and its clients, for zylgate's MQTT tests and its benchmark.
  mosquitto mosquitto-clients
  # zylgate's web page: Chart.js is built into zylgate.
  libjs-chart.js
)
# The benchmarks: Google Benchmark (libmodbus, their yardstick, is in the build's).
bench_packages=(libbenchmark-dev)
cross_packages=(g++-mingw-w64-i686)
fuzz_packages=(clang libclang-rt-14-dev)
package_packages=(dpkg-dev file)
# The checks of make test: groff for the man pages of the install and package
# checks, openssl for the certificates of zylgate's TLS broker in its MQTT tests,
# Debian's headless chromium, its driver (chromium-driver: /usr/bin/chromedriver) and Selenium for
# zylgate's page test.
test_packages=(groff-base openssl chromium chromium-driver python3-selenium
  # A terminal server for the tests (and the benchmark) of ports named tcp:// and rfc2217://.
  ser2net)
# The Python package's checks: pip installs it offline into a venv and builds its
# wheel with Debian's setuptools, wheel and build; mypy --strict checks its typing.
test_packages+=(python3-venv python3-setuptools python3-wheel python3-build mypy)
# Modbus clients nobody here wrote for zylgate's Modbus server: mbpoll, and
# pymodbus (whose client package imports serial_asyncio, which Debian leaves out).
test_packages+=(mbpoll python3-pymodbus python3-serial-asyncio)
# A real Prometheus scraping zylgate, and promtool's check of its metrics.
test_packages+=(prometheus)
# systemd-analyze checks the installed zylgate.service (a misspelt key is ignored by systemd).
test_packages+=(systemd)
# The Sparkplug B test's and benchmark's host: Node.js with packages from npm (npm ci below).
node_packages=(nodejs)
command -v npm >/dev/null || node_packages+=(npm)

wanted=()
windows=0
node=0
for mode in "${@:-all}"; do
  case $mode in
    build) wanted+=("${packages[@]}") ;;
    bench) wanted+=("${packages[@]}" "${bench_packages[@]}") ;;
    cross) wanted+=("${packages[@]}" "${cross_packages[@]}") ;;
    fuzz) wanted+=("${packages[@]}" "${fuzz_packages[@]}") ;;
    package) wanted+=("${packages[@]}" "${package_packages[@]}") ;;
    node)
      wanted+=("${packages[@]}" "${node_packages[@]}")
      node=1
      ;;
    all)
      wanted+=("${packages[@]}" "${bench_packages[@]}" "${cross_packages[@]}" "${fuzz_packages[@]}"
        "${package_packages[@]}" "${test_packages[@]}" "${node_packages[@]}")
      node=1
      windows=1
      ;;
    *)
      echo "setup: unknown mode '$mode': give build, bench, node, cross, fuzz, package or all" >&2
      exit 2
      ;;
  esac
done

here=$(dirname "$0")
# shellcheck source=apt_packages.sh
. "$here/apt_packages.sh"

mapfile -t missing < <(missing_packages "${wanted[@]}" | sort -u)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  install_packages "${missing[@]}"
fi

if [ "$node" -eq 1 ]; then
  # The host's npm packages at the versions of its lockfile, once.
  subscriber="$here/../tests/zylgate/sparkplug"
  if [ ! -f "$subscriber/node_modules/.package-lock.json" ] ||
    [ "$subscriber/package-lock.json" -nt "$subscriber/node_modules/.package-lock.json" ]; then
    echo "setup: installing the Sparkplug host's npm packages (tests/zylgate/sparkplug)"
    (cd "$subscriber" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

[ "$windows" -eq 0 ] || exec bash "$here/setup_windows.sh"
