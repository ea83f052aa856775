#!/usr/bin/python3
"""Writes a zip whose bytes follow from its input alone: entries in the order
given, each with the same time (a Unix time, as in SOURCE_DATE_EPOCH), fixed
attributes and no extra fields.
Usage: mkzip.py OUT.zip UNIX_TIME FOLDER_IN_ZIP FILE..."""
import os
import sys
import time
import zipfile


def main():
    out, unix_time, folder, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    stamp = time.gmtime(max(unix_time, 315532800))[:6]   # zip times start in 1980
    with zipfile.ZipFile(out, 'w') as z:
        for f in files:
            info = zipfile.ZipInfo('%s/%s' % (folder, os.path.basename(f)), date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0   # MS-DOS attributes, as Windows' own zips have
            info.external_attr = 0x20   # FILE_ATTRIBUTE_ARCHIVE
            with open(f, 'rb') as src:
                z.writestr(info, src.read(), compresslevel=9)


if __name__ == '__main__':
    main()
