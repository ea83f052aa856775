#!/usr/bin/env python3
"""The access keys (&X) of our own dialogs: every dialog in the given .rc files
has some, and none is used twice in one dialog (Alt+X would reach only the
first). Prints what it found; exit status 1 on a clash or a dialog without any."""
import re
import sys

bad = False
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    for match in re.finditer(r"^(\w+)\s+DIALOGEX\b.*?^BEGIN$(.*?)^END$", text, re.S | re.M):
        name, body = match.group(1), match.group(2)
        keys = []
        for caption in re.findall(r'"((?:[^"]|"")*)"', body):
            for key in re.findall(r"&(.)", caption.replace("&&", "")):
                keys.append(key.lower())
        clashes = sorted({k for k in keys if keys.count(k) > 1})
        print(f"{name}: {' '.join(keys) or '(none)'}")
        if not keys or clashes:
            print(f"  {name}: " + (f"used twice: {' '.join(clashes)}" if clashes else "no access keys"))
            bad = True
sys.exit(1 if bad else 0)
