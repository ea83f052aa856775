#!/usr/bin/python3
"""Reads what the package tests check, from the files themselves:
  versioninfo FILE     the VERSIONINFO of a PE file, its machine and link time
  lnk FILE             a shell link's target, arguments and working folder
  zip FILE             a zip's entries with their times and attributes
  signed FILE          whether a PE file carries an Authenticode signature
Each prints "key=value" lines."""
import struct
import sys
import time
import zipfile

import pefile


def versioninfo(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE']])
    print('machine=%s' % {0x14c: 'x86', 0x8664: 'x64'}.get(pe.FILE_HEADER.Machine, hex(pe.FILE_HEADER.Machine)))
    print('timestamp=%d' % pe.FILE_HEADER.TimeDateStamp)
    for fixed in getattr(pe, 'VS_FIXEDFILEINFO', []):
        ms, ls = fixed.FileVersionMS, fixed.FileVersionLS
        print('fixed_file_version=%d.%d.%d.%d' % (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff))
        ms, ls = fixed.ProductVersionMS, fixed.ProductVersionLS
        print('fixed_product_version=%d.%d.%d.%d' % (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff))
    for info in getattr(pe, 'FileInfo', []):
        for entry in info:
            for table in getattr(entry, 'StringTable', []):
                for key, value in sorted(table.entries.items()):
                    print('%s=%s' % (key.decode('utf-8'), value.decode('utf-8')))


def signed(path):
    pe = pefile.PE(path, fast_load=True)
    sec = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_SECURITY']]
    print('signed=%s' % ('yes' if sec.Size > 0 else 'no'))


def lnk(path):
    data = open(path, 'rb').read()
    if struct.unpack_from('<I', data, 0)[0] != 0x4c:
        sys.exit('%s: not a shell link' % path)
    flags = struct.unpack_from('<I', data, 0x14)[0]
    at = 0x4c
    if flags & 0x1:   # HasLinkTargetIDList
        at += 2 + struct.unpack_from('<H', data, at)[0]
    target = ''
    if flags & 0x2:   # HasLinkInfo: LocalBasePath
        size, header, info_flags = struct.unpack_from('<III', data, at)
        if info_flags & 1:
            base = at + struct.unpack_from('<I', data, at + 16)[0]
            target = data[base:data.index(b'\0', base)].decode('latin-1')
            if header >= 0x24:
                ubase = struct.unpack_from('<I', data, at + 28)[0]
                if ubase:
                    ubase += at
                    end = ubase
                    while data[end:end + 2] != b'\0\0':
                        end += 2
                    target = data[ubase:end].decode('utf-16-le')
        at += size
    unicode = flags & 0x80
    strings = {}
    for bit, name in ((0x4, 'description'), (0x8, 'relative_path'), (0x10, 'working_dir'),
                      (0x20, 'arguments'), (0x40, 'icon')):
        if flags & bit:
            count = struct.unpack_from('<H', data, at)[0]
            at += 2
            n = count * 2 if unicode else count
            strings[name] = data[at:at + n].decode('utf-16-le' if unicode else 'latin-1').rstrip('\0')
            at += n
    print('target=%s' % target)
    print('arguments=%s' % strings.get('arguments', ''))
    print('working_dir=%s' % strings.get('working_dir', ''))


def zip_list(path):
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            print('entry=%s %s %d' % (info.filename, time.strftime('%Y-%m-%dT%H:%M:%S', info.date_time + (0, 0, 0)),
                                     info.external_attr))


if __name__ == '__main__':
    {'versioninfo': versioninfo, 'lnk': lnk, 'zip': zip_list, 'signed': signed}[sys.argv[1]](sys.argv[2])
