#!/usr/bin/python3
"""Makes an MSI built by wixl reproducible: its summary information gets the
given package code (revision number) and both of its times (created, last
saved) are set to the given Unix time. wixl writes a random package code and
the current time there; every other byte of its output follows from its input.
Usage: msi_summary.py FILE.msi PACKAGE_CODE UNIX_TIME"""
import struct
import sys

import olefile

PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64


def patch(data, package_code, unix_time):
    data = bytearray(data)
    section = struct.unpack_from('<I', data, 44)[0]   # offset of the first (only) section
    count = struct.unpack_from('<I', data, section + 4)[0]
    filetime = (unix_time + 11644473600) * 10000000
    done = set()
    for i in range(count):
        pid, offset = struct.unpack_from('<II', data, section + 8 + 8 * i)
        at = section + offset
        vtype = struct.unpack_from('<I', data, at)[0]
        if pid == PID_REVNUMBER and vtype == VT_LPSTR:
            length = struct.unpack_from('<I', data, at + 4)[0]
            code = ('{%s}' % package_code.upper()).encode('ascii') + b'\0'
            if length != len(code):
                sys.exit('msi_summary: unexpected package code length %d' % length)
            data[at + 8:at + 8 + length] = code
            done.add(pid)
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and vtype == VT_FILETIME:
            struct.pack_into('<Q', data, at + 4, filetime)
            done.add(pid)
    if done != {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM}:
        sys.exit('msi_summary: the summary information lacks %s' % sorted({9, 12, 13} - done))
    return bytes(data)


def main():
    path, package_code, unix_time = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ole = olefile.OleFileIO(path, write_mode=True)
    name = '\x05SummaryInformation'
    ole.write_stream(name, patch(ole.openstream(name).read(), package_code, unix_time))
    ole.close()


if __name__ == '__main__':
    main()
