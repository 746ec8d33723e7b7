#!/usr/bin/env bash
# Writes the BLAKE3 test vectors, computed by b3sum, to the file named by $1.
# Inputs follow the usual recipe: byte i is i mod 251. Lines:
#   hash <input length> <output length> <hex>
#   keyed <input length> <output length> <hex>
#   keyed_empty_stream <offset> <length> <hex>   (the keyed output stream of the empty input)
set -euo pipefail
out=${1:?usage: gen_fixtures.sh <output file>}
command -v b3sum >/dev/null || { echo "gen_fixtures.sh: b3sum is not installed" >&2; exit 1; }

key="whats the Elvish word for friend"
lengths=(0 1 63 64 65 1023 1024 1025 2048 2049 3072 3073 4096 4097 5120 5121 8192 8193 16384
         31744 102400
         # Beyond the recipe: long enough for the multi-threaded path and an unaligned tail.
         1048576 4197377)
stream_len=1100
stream_offsets=(0 63 64 10240)

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '%s' "$key" >"$dir/key"
[ "$(wc -c <"$dir/key")" -eq 32 ]

tmp="$out.tmp.$$"
: >"$tmp"
for n in "${lengths[@]}"; do
  python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.buffer.write((bytes(range(251)) * (n // 251 + 1))[:n])' \
    "$n" >"$dir/in"
  for len in 32 131; do
    h=$(b3sum --no-names --length "$len" "$dir/in")
    echo "hash $n $len $h" >>"$tmp"
    h=$(b3sum --no-names --keyed --length "$len" "$dir/in" <"$dir/key")
    echo "keyed $n $len $h" >>"$tmp"
  done
done

# b3sum has no seek option: read one long stream and cut the pieces out of it.
: >"$dir/empty"
max=0
for o in "${stream_offsets[@]}"; do [ $((o + stream_len)) -gt $max ] && max=$((o + stream_len)); done
stream=$(b3sum --no-names --keyed --length "$max" "$dir/empty" <"$dir/key")
for o in "${stream_offsets[@]}"; do
  echo "keyed_empty_stream $o $stream_len ${stream:$((2 * o)):$((2 * stream_len))}" >>"$tmp"
done
mv "$tmp" "$out"
