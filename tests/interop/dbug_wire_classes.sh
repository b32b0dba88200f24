#!/bin/bash
# The packet debugger's captures on the in-memory wire for the classes no
# device here speaks, read by tshark: Token Ring (link type 6) and ARCNET (7)
# decode up to UDP and ICMP both ways; FDDI (10) reads clean, the frames it
# took in decoded up to UDP (its own, frame control 0x40, show as SMT); the
# serial classes (101) decode as bare IP.
. "$KIWA_INTEROP_LIB"
. "$SRC/tests/interop/capture.bash"
export KIWA_PKTDRV=wire

#      class link  UDP  ICMP  (frames tshark decodes that far)
rows=("3   6     2    2"
      "17  6     2    2"
      "8   7     2    2"
      "12  10    1    1"
      "6   101   2    2"
      "9   101   2    2"
      "18  101   2    2")
for row in "${rows[@]}"; do
  read -r cls link udp icmp <<<"$row"
  file=class$cls.pcap
  write_cfg KIWANO.CFG "MY_IP = 10.0.0.2" "NETMASK = 255.255.255.0" \
    "ETHIP = 07:00:00:00:00:01 10.0.0.1" "DEBUG.PCAP = 1" "DEBUG.FILE = $file"
  out=$(KIWA_PKTDRV_CLASS=$cls timeout 30 "$BUILD/interop/dbug_wire" 2>&1) || fail "class $cls: $out"
  n=$($PCAP_FRAMES check $file $link) || fail "class $cls: $file is not a capture of link type $link"
  [ "$n" -ge 4 ] || fail "class $cls: $n records"
  clean $file
  [ "$(count $file udp)" = "$udp" ] || fail "class $cls: $(count $file udp) UDP frames decoded: $(tshark -r $file 2>&1)"
  [ "$(count $file icmp)" = "$icmp" ] || fail "class $cls: $(count $file icmp) ICMP frames decoded: $(tshark -r $file 2>&1)"
  # The same exchange into the text file, every layer on: where tshark
  # decodes the frames, the dump's fields agree with its decoding.
  [ "$link" = 10 ] && continue
  write_cfg KIWANO.CFG "MY_IP = 10.0.0.2" "NETMASK = 255.255.255.0" \
    "ETHIP = 07:00:00:00:00:01 10.0.0.1" "DEBUG.FILE = class$cls.txt" "DEBUG.PROTO = ALL"
  out=$(KIWA_PKTDRV_CLASS=$cls timeout 30 "$BUILD/interop/dbug_wire" 2>&1) || fail "class $cls text: $out"
  out=$(/usr/bin/python3 "$SRC/tests/interop/dump_fields.py" class$cls.txt $file) || fail "class $cls: $out"
  echo "$out" | grep -Eq "^[4-9][0-9]* frames agree \(.*icmp.*udp" || fail "class $cls: $out"
  case $link in
    6) echo "$out" | grep -Eq "[(, ]link[,)]" || fail "class $cls: no Token Ring line checked: $out" ;;
    7) echo "$out" | grep -Eq "[(, ]arcnet[,)]" || fail "class $cls: no ARCNET line checked: $out" ;;
  esac
done
pass "wire captures of Token Ring, ARCNET, FDDI and the serial classes decode, and the text dumps agree"
