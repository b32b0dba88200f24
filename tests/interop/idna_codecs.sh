#!/bin/bash
# International names and Punycode of every code page of the stack's table
# against idn2 and Python's punycode and idna codecs (tests/interop/idna_compare.py).
. "$KIWA_INTEROP_LIB"
need idn2
[ -x /usr/bin/python3 ] || fail "missing /usr/bin/python3 (run scripts/setup)"
/usr/bin/python3 "$SRC/tests/interop/idna_compare.py" "$BUILD/interop/idnaprobe" >compare.out 2>&1
rc=$?
cat compare.out
[ $rc = 0 ] || fail "differences from idn2 or the codecs (above)"
pass "$(tail -1 compare.out)"
