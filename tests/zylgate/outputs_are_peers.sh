#!/bin/sh
# zylgate's outputs stand side by side around the hub: no output includes
# another output's header, no other part (the hub, the store) includes an
# output at all, and the store includes no chart code. Only the gateway and
# main put outputs together. An output's files share its name's prefix
# (modbus_server.cpp may include modbus_frame.h). Prints each crossing; exits
# 1 when there is one.
dir=${1:?give the folder of the gateway sources}

output_of() {
  case $1 in
    http_api.*) echo http_api ;;
    metrics.*) echo metrics ;;
    mqtt_client.*) echo mqtt_client ;;
    modbus_*) echo modbus ;;
    sparkplug_*) echo sparkplug ;;
  esac
}

status=0
for file in "$dir"/*.h "$dir"/*.cpp; do
  [ -e "$file" ] || continue
  name=${file##*/}
  case $name in gateway.* | main.cpp) continue ;; esac
  own=$(output_of "$name")
  for header in $(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/p' "$file"); do
    header=${header##*/}
    other=$(output_of "$header")
    case $name:$header in store.*:trend.h) other=chart ;; esac
    if [ -n "$other" ] && [ "$other" != "$own" ]; then
      echo "$name includes $header"
      status=1
    fi
  done
done
exit $status
