#!/usr/bin/env bash
# Small direct-network fabrics for the ibsim simulator, in the ibnetdiscover
# plain form fabricgen writes for its trees (a record per node, a line per
# cabled port). Hosts are named rSSnHH after their switch SS, so '^r([0-9]+)n'
# groups them by switch, as a tree's hosts are grouped by leaf.
#
# Usage: interop/net-gen.sh SHAPE A B HOSTS DIR
#   torus A B       A x B 2D torus (a ring along each dimension)
#   hyperx A B      A x B HyperX (all-to-all along each dimension)
#   dragonfly A B   A groups of B switches, all-to-all inside a group and one
#                   global link between each pair of groups
# HOSTS hosts per switch. Writes DIR/fabric.ibnetdiscover; a torus also gets
# DIR/torus-2QoS.conf (its size, and both directions of both dimensions
# seeded at switch 1, which radix 4 needs).
#
# Ports: hosts on 1..HOSTS, then one port per neighbour in a fixed order of
# directions (torus: x+ x- y+ y-; HyperX: x offsets 1.., then y offsets), so
# each dimension keeps the same ports end to end, as dor expects.
set -euo pipefail
[ $# = 5 ] || { echo "usage: $0 torus|hyperx|dragonfly A B HOSTS DIR" >&2; exit 2; }
shape=$1 a=$2 b=$3 hosts=$4 dir=$5
mkdir -p "$dir"

switches=$((a * b))
switch_guid() { printf '0002c90300%06x' $(($1 + 1)); }
host_guid() { printf '0002c90400%04x00' $(($1 * hosts + $2 + 1)); }
switch_desc() { printf 'MF0;%s%02d:MQM8700/U1' "$shape" $(($1 + 1)); }
host_desc() { printf 'r%02dn%02d HCA-1' $(($1 + 1)) $(($2 + 1)); }

# peer[SWITCH:PORT]="SWITCH PORT" for every switch-to-switch cable.
declare -A peer
cable() { peer[$1:$2]="$3 $4"; peer[$3:$4]="$1 $2"; }

case $shape in
  torus)
    # Switch x + a*y; x+ is port hosts+1 and meets x- (hosts+2) of the next.
    for ((y = 0; y < b; y++)); do
      for ((x = 0; x < a; x++)); do
        s=$((x + a * y))
        cable "$s" $((hosts + 1)) $((((x + 1) % a) + a * y)) $((hosts + 2))
        cable "$s" $((hosts + 3)) $((x + a * ((y + 1) % b))) $((hosts + 4))
      done
    done
    {
      echo "# $a x $b 2D torus, seeded at switch 1 in both directions of x and y."
      echo "torus $a $b 1"
      echo "xp_link 0x$(switch_guid 0) 0x$(switch_guid 1)"
      echo "xm_link 0x$(switch_guid 0) 0x$(switch_guid $((a - 1)))"
      echo "yp_link 0x$(switch_guid 0) 0x$(switch_guid "$a")"
      echo "ym_link 0x$(switch_guid 0) 0x$(switch_guid $((a * (b - 1))))"
    } >"$dir/torus-2QoS.conf"
    ;;
  hyperx)
    # Along x, offset k (1..a-1) leaves on port hosts+k and arrives on the
    # port of offset a-k; along y likewise after the a-1 ports of x.
    for ((y = 0; y < b; y++)); do
      for ((x = 0; x < a; x++)); do
        s=$((x + a * y))
        for ((k = 1; k < a; k++)); do
          t=$((((x + k) % a) + a * y))
          if ((t > s)); then cable "$s" $((hosts + k)) "$t" $((hosts + a - k)); fi
        done
        for ((k = 1; k < b; k++)); do
          t=$((x + a * ((y + k) % b)))
          if ((t > s)); then cable "$s" $((hosts + a - 1 + k)) "$t" $((hosts + a - 1 + b - k)); fi
        done
      done
    done
    ;;
  dragonfly)
    # Switch i*b + j is switch j of group i. Inside a group, switch j meets
    # switch l on port hosts+1+l (l < j) or hosts+l (l > j). Group i's link to
    # group (i+1+k) mod a is on switch k mod b, after its b-1 local ports.
    for ((i = 0; i < a; i++)); do
      for ((j = 0; j < b; j++)); do
        for ((l = j + 1; l < b; l++)); do
          cable $((i * b + j)) $((hosts + l)) $((i * b + l)) $((hosts + 1 + j))
        done
      done
      for ((k = 0; k < a - 1; k++)); do
        g=$(((i + 1 + k) % a))
        kg=$((a - 2 - k)) # group g's offset towards group i
        if ((g > i)); then
          cable $((i * b + k % b)) $((hosts + b + k / b)) $((g * b + kg % b)) $((hosts + b + kg / b))
        fi
      done
    done
    ;;
  *)
    echo "$0: unknown shape $shape" >&2
    exit 2
    ;;
esac

# The largest port number in use sets every switch's port count.
ports=$hosts
for key in "${!peer[@]}"; do
  p=${key#*:}
  if ((p > ports)); then ports=$p; fi
done

{
  echo "# $shape $a x $b, $hosts hosts per switch, from interop/net-gen.sh"
  for ((s = 0; s < switches; s++)); do
    sg=$(switch_guid "$s")
    printf '\nvendid=0x2c9\ndevid=0xcf08\nsysimgguid=0x%s\nswitchguid=0x%s(%s)\n' "$sg" "$sg" "$sg"
    printf 'Switch\t%d "S-%s"\t\t# "%s"\n' "$ports" "$sg" "$(switch_desc "$s")"
    for ((h = 0; h < hosts; h++)); do
      hg=$(host_guid "$s" "$h")
      printf '[%d]\t"H-%s"[1](%s01)\t\t# "%s"\n' $((h + 1)) "$hg" "${hg%00}" "$(host_desc "$s" "$h")"
    done
    for ((p = hosts + 1; p <= ports; p++)); do
      [ -n "${peer[$s:$p]:-}" ] || continue
      read -r t q <<<"${peer[$s:$p]}"
      printf '[%d]\t"S-%s"[%d]\t\t# "%s"\n' "$p" "$(switch_guid "$t")" "$q" "$(switch_desc "$t")"
    done
  done
  for ((s = 0; s < switches; s++)); do
    for ((h = 0; h < hosts; h++)); do
      hg=$(host_guid "$s" "$h")
      printf '\nvendid=0x2c9\ndevid=0x101b\nsysimgguid=0x%s\ncaguid=0x%s\n' "$hg" "$hg"
      printf 'Ca\t1 "H-%s"\t\t# "%s"\n' "$hg" "$(host_desc "$s" "$h")"
      printf '[1](%s01) \t"S-%s"[%d]\t\t# "%s"\n' "${hg%00}" "$(switch_guid "$s")" $((h + 1)) \
        "$(switch_desc "$s")"
    done
  done
} >"$dir/fabric.ibnetdiscover"
