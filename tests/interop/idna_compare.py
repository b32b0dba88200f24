"""The stack's international names against idn2 and Python's codecs.

Run with Debian's /usr/bin/python3: idna_compare.py IDNAPROBE. For every code
page of the stack's table, random names from the page's own characters (as
the stack's converter lists them) are converted by the stack and compared:

- Punycode of any code points, mixed case included, against Python's
  "punycode" codec, both ways;
- whole names to the ASCII-compatible form and back against the same codec
  label by label;
- a label with a character the page reads but writes only as a look-alike
  (CP1046's isolated Arabic forms) comes back in its ACE form, as do names
  whose Punycode the page cannot show whole;
- lower-case names that idn2 and Python's "idna" codec take as they are
  against those two. Both of them lower-case and normalise and the stack does
  not, so a name they change is no comparison: it is skipped, and counted.

Prints one line per page and "N passed, N failed" at the end; exits 1 on any
difference.
"""
import random
import subprocess
import sys
import unicodedata

PAGES = [437, 737, 775, 850, 852, 853, 855, 856, 857, 858, 860, 861, 862, 863, 864, 865, 866,
         869, 874, 922, 932, 943, 949, 950, 1046, 1124, 1125, 1129, 1133, 1161, 1162, 1163,
         1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258]
NAMES_PER_PAGE = 12
IDN2_PER_PAGE = 5

probe = sys.argv[1]
rng = random.Random(3492)
failures = []
passed = 0


def run(args, lines):
    out = subprocess.run([probe] + args, input="".join(l + "\n" for l in lines),
                         capture_output=True, text=True, encoding="latin-1", check=True).stdout
    return out.splitlines()


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print("DIFF:", what)


def repertoire(page):
    """The page's characters: (bytes, code points) as the stack converts them."""
    chars = []
    for line in run(["repertoire", str(page)], []):
        fields = line.split()
        if fields[-1] == "-":
            one_way[page].add(bytes.fromhex(fields[0]))
            fields.pop()
        chars.append((bytes.fromhex(fields[0]), [int(f, 16) for f in fields[1:]]))
    return chars


one_way = {}


def shown_back(page, raw, cps):
    """What the stack shows of a label from its ACE form: the page's bytes,
    or the ACE form when a character would come back as a look-alike."""
    if cps and any(b in one_way[page] for b in split_characters(page, raw)):
        return ("xn--" + text(cps).encode("punycode").decode()).encode()
    return None


def split_characters(page, raw):
    table, out, i = reverse[page], [], 0
    while i < len(raw):
        n = 1 if raw[i] < 0x80 or raw[i:i + 1] in table else 2
        out.append(raw[i:i + n])
        i += n
    return out


def text(cps):
    return "".join(chr(c) for c in cps)


def is_letter(cps):
    return len(cps) == 1 and unicodedata.category(chr(cps[0])) in ("Ll", "Lu", "Lo", "Lm")


def random_label(letters, lower_only=False):
    """Bytes and code points of a label: page letters with ASCII letters and
    digits among them (mixed case unless lower_only)."""
    ascii_set = "abcdefghijklmnopqrstuvwxyz0123456789" + ("" if lower_only else "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
    raw, cps = b"", []
    for _ in range(rng.randint(1, 10)):
        if rng.random() < 0.6:
            b, c = rng.choice(letters)
            raw, cps = raw + b, cps + c
        else:
            ch = rng.choice(ascii_set)
            raw, cps = raw + ch.encode(), cps + [ord(ch)]
    if all(c < 0x80 for c in cps):
        b, c = rng.choice(letters)
        raw, cps = raw + b, cps + c
    return raw, cps


def punycode_both_ways(chars):
    # Any characters of the page, marks and symbols too, in any case.
    strings = []
    for _ in range(NAMES_PER_PAGE):
        cps = []
        for _ in range(rng.randint(1, 20)):
            cps += rng.choice(chars)[1] if rng.random() < 0.7 else [ord(rng.choice("aZ09-x"))]
        strings.append(cps)
    got = run(["encode"], [" ".join("%x" % c for c in s) for s in strings])
    want = [text(s).encode("punycode").decode() for s in strings]
    for s, g, w in zip(strings, got, want):
        check(g == w, "encode %r: %s, codec %s" % (text(s), g, w))
    back = run(["decode"], want)
    for s, b in zip(strings, back):
        check([int(f.split(":")[0], 16) for f in b.split()] == s, "decode of %r: %s" % (text(s), b))


def names_both_ways(page, letters):
    names = []
    for _ in range(NAMES_PER_PAGE):
        labels = [random_label(letters) for _ in range(rng.randint(1, 3))] + [(b"kiwa", [])]
        names.append(labels)
    typed = [b".".join(raw for raw, _ in n) for n in names]
    want = [".".join("xn--" + text(c).encode("punycode").decode() if c else raw.decode()
                     for raw, c in n) for n in names]
    got = run(["to-ace", str(page)], [t.hex() for t in typed])
    for t, g, w in zip(typed, got, want):
        check(g == w, "CP%d to ACE %s: %s, codec %s" % (page, t.hex(), g, w))
    back = run(["from-ace", str(page)], want)
    for n, b in zip(names, back):
        # Back in the page the characters are the same code points (a page may
        # have two byte sequences for one character).
        ok = b != "FAIL"
        if ok:
            labels = bytes.fromhex(b).split(b".")
            ok = len(labels) == len(n) and all(
                l == shown_back(page, r, c) if shown_back(page, r, c) else code_points(page, l) == (c or list(l))
                for l, (r, c) in zip(labels, n))
        check(ok, "CP%d from ACE %s: %s" % (page, ".".join(r.hex() for r, _ in n), b))


reverse = {}


def code_points(page, raw):
    """The code points of bytes in the page, by the repertoire."""
    table = reverse[page]
    cps, i = [], 0
    while i < len(raw):
        if raw[i] < 0x80:
            cps.append(raw[i])
            i += 1
        elif raw[i:i + 1] in table:
            cps += table[raw[i:i + 1]]
            i += 1
        else:
            cps += table.get(raw[i:i + 2], [-1])
            i += 2
    return cps


skipped = 0


def first_label_text(ace):
    """The Unicode text of an ACE name's first label, or None."""
    label = ace.split(".")[0]
    if not label.startswith("xn--"):
        return None
    try:
        return label[4:].encode().decode("punycode")
    except UnicodeError:
        return None


def against_idn2_and_idna(page, letters):
    global skipped
    lower = [(b, c) for b, c in letters if unicodedata.category(chr(c[0])) in ("Ll", "Lo")]
    if not lower:
        return
    for _ in range(IDN2_PER_PAGE):
        raw, cps = random_label(lower, lower_only=True)
        name_text = text(cps) + ".kiwa.test"
        ours = run(["to-ace", str(page)], [(raw + b".kiwa.test").hex()])[0]
        idn2 = subprocess.run(["idn2", "--quiet", "--", name_text], capture_output=True, text=True,
                              env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"})
        try:
            python = name_text.encode("idna").decode()
        except UnicodeError:
            python = None
        for what, theirs in (("idn2", idn2.stdout.strip() if idn2.returncode == 0 else None),
                             ("idna codec", python)):
            # Taken as it is when the ACE form decodes to the name asked.
            if theirs is None or first_label_text(theirs) != text(cps):
                skipped += 1
                continue
            check(ours == theirs, "CP%d %r: ours %s, %s %s" % (page, name_text, ours, what, theirs))
        # And back: idn2 -d of our form is the name typed.
        if ours != "FAIL":
            dec = subprocess.run(["idn2", "--quiet", "-d", "--", ours], capture_output=True, text=True,
                                 env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"})
            if dec.returncode == 0:
                check(dec.stdout.strip() == name_text, "idn2 -d %s: %s" % (ours, dec.stdout.strip()))
            back = run(["from-ace", str(page)], [ours])[0]
            ace = shown_back(page, raw, cps)
            want = (ace + b".kiwa.test") if ace else None
            check(back != "FAIL" and (bytes.fromhex(back) == want if want else
                  code_points(page, bytes.fromhex(back)) == cps + [ord(c) for c in ".kiwa.test"]),
                  "CP%d back %s: %s" % (page, ours, back))


for page in PAGES:
    one_way[page] = set()
    chars = repertoire(page)
    if not chars:
        check(False, "CP%d: no characters" % page)
        continue
    reverse[page] = {b: c for b, c in chars}
    letters = [(b, c) for b, c in chars if is_letter(c)]
    before = passed
    punycode_both_ways(chars)
    if letters:
        names_both_ways(page, letters)
        against_idn2_and_idna(page, letters)
    print("CP%d: %d characters, %d letters, %d comparisons" % (page, len(chars), len(letters), passed - before))

print("%d names left out: idn2 or the idna codec changed them (case, normalisation, mapping)" % skipped)
print("%d passed, %d failed" % (passed, len(failures)))
sys.exit(1 if failures else 0)
