#!/usr/bin/env bash
# The driver library as a host sees it: ZylMain is its only export, it binds
# the host log's versioned err (never the C library's err(3)), and it finds
# libmodrak.so beside itself.
# usage: check_exports.sh /path/to/libzyltorm.so /path/to/libmodrak.so
set -euo pipefail
driver=$1
hostlog=$2
status=0
fail() { echo "check_exports: $*" >&2; status=1; }

defined=$(nm -D --defined-only "$driver" | awk '{print $2, $3}')
[ "$defined" = "T ZylMain" ] || fail "exports other than ZylMain: $(echo "$defined" | tr '\n' ' ')"

undefined=$(nm -D --undefined-only "$driver" | awk '{print $2}')
grep -qx 'err@MODRAK_1.0' <<<"$undefined" || fail "err is not bound to the host log's err@MODRAK_1.0"
grep -qx 'err' <<<"$undefined" && fail "an unversioned err reference would bind the C library's err(3)"

dynamic=$(readelf -d "$driver")
grep -q '(RUNPATH).*\[\$ORIGIN\]' <<<"$dynamic" || fail "no RUNPATH \$ORIGIN"
grep -q '(NEEDED).*\[libmodrak\.so\]' <<<"$dynamic" || fail "libmodrak.so is not NEEDED"
[ "$(dirname "$driver")" = "$(dirname "$hostlog")" ] || fail "libmodrak.so is not built beside the driver"
readelf -d "$hostlog" | grep -q '(SONAME).*\[libmodrak\.so\]' || fail "libmodrak.so has another SONAME"
nm -D --defined-only "$hostlog" | grep -q ' T err@@MODRAK_1.0$' || fail "libmodrak.so does not export err@@MODRAK_1.0"

# The scripted in-memory port is for tests, fuzz targets and benchmarks only.
nm -C "$driver" | grep -qi 'scripted' && fail "the scripted port is linked into the shipped library"

[ $status -eq 0 ] && echo "check_exports: ZylMain only, err@MODRAK_1.0, RUNPATH \$ORIGIN, NEEDED libmodrak.so"
exit $status
