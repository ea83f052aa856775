#!/usr/bin/env python3
"""Reads the application manifest back from each executable named on the
command line (resource type RT_MANIFEST 24, id 1, the one Windows reads when it
creates the process), parses its XML and checks what it must declare: the
execution level asInvoker, Windows 7, 8, 8.1 and 10/11 as supported systems,
per-monitor DPI awareness (PerMonitorV2 with System as the fallback, and the
older dpiAware true/pm), and the common controls 6 dependency.
Prints "ok - ..." / "not ok - ..." lines; exits 1 when a check fails."""
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST = 24
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}

failed = 0


def report(ok, name, detail=""):
    global failed
    if ok:
        print(f"ok - {name}")
    else:
        failed += 1
        print(f"not ok - {name}: {detail}")


def manifests(path):
    """The RT_MANIFEST resources of the file: {id: bytes}."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[name.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def check(path):
    label = path.replace("\\", "/").rsplit("/", 1)[-1]
    found = manifests(path)
    report(list(found) == [1], f"{label}: one manifest, id 1", f"ids {sorted(found)}")
    if 1 not in found:
        return
    try:
        root = ET.fromstring(found[1])
    except ET.ParseError as error:
        report(False, f"{label}: the manifest is XML", str(error))
        return
    report(root.tag == f"{{{ASM_V1}}}assembly" and root.get("manifestVersion") == "1.0",
           f"{label}: an assembly manifest, version 1.0", root.tag)

    levels = root.findall(f".//{{{ASM_V3}}}requestedExecutionLevel")
    report([(l.get("level"), l.get("uiAccess")) for l in levels] == [("asInvoker", "false")],
           f"{label}: requestedExecutionLevel asInvoker", [l.attrib for l in levels])

    systems = [s.get("Id") for s in root.findall(f"./{{{COMPAT}}}compatibility/{{{COMPAT}}}application/{{{COMPAT}}}supportedOS")]
    report(sorted(systems) == sorted(SUPPORTED_OS), f"{label}: supportedOS Windows 7, 8, 8.1, 10 and 11",
           ", ".join(SUPPORTED_OS.get(s, s) for s in systems))

    settings = f"./{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings"
    awareness = [e.text for e in root.findall(f"{settings}/{{{WS_2016}}}dpiAwareness")]
    report([a.replace(" ", "") if a else a for a in awareness] == ["PerMonitorV2,System"],
           f"{label}: dpiAwareness PerMonitorV2, then System", awareness)
    aware = [e.text for e in root.findall(f"{settings}/{{{WS_2005}}}dpiAware")]
    report(aware == ["true/pm"], f"{label}: dpiAware true/pm for older systems", aware)

    controls = [a.attrib for a in root.findall(f"./{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    report(len(controls) == 1 and controls[0].get("version") == "6.0.0.0" and controls[0].get("type") == "win32"
           and controls[0].get("processorArchitecture") == "*" and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
           f"{label}: Microsoft.Windows.Common-Controls 6.0.0.0 dependency", controls)


for executable in sys.argv[1:]:
    check(executable)
sys.exit(1 if failed else 0)
