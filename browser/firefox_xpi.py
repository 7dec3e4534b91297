#!/usr/bin/env python3
"""Makes Firefox's package of our extension: the same files, with the manifest
in Firefox's form, zipped as an .xpi.

    firefox_xpi.py EXTENSION_FOLDER GECKO_ID OUTPUT.xpi

Each browser gets only the manifest keys it knows, so that neither lists a
warning for the other's: Firefox runs no background service worker (it wants
"scripts", which Chromium's developer mode flags under Manifest V3), and
Chromium's "key" means nothing to Firefox, which names the add-on by its gecko
id instead.
"""
import json
import os
import sys
import zipfile


def firefox_manifest(manifest, gecko_id):
    out = {}
    for name, value in manifest.items():
        if name == "key":
            continue
        if name == "background":
            value = {"scripts": [value["service_worker"]]}
        out[name] = value
    out["browser_specific_settings"] = {"gecko": {"id": gecko_id}}
    return out


def main():
    source, gecko_id, output = sys.argv[1:4]
    with open(os.path.join(source, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    files = []
    for folder, dirs, names in os.walk(source):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, source).replace(os.sep, "/"), path))
    files.sort()
    # Fixed times and modes: the same sources give the same bytes.
    part = output + ".part"
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as xpi:
        for name, path in files:
            info = zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0))
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            if name == "manifest.json":
                data = json.dumps(firefox_manifest(manifest, gecko_id), indent=2, ensure_ascii=False) + "\n"
                xpi.writestr(info, data.encode("utf-8"))
            else:
                with open(path, "rb") as f:
                    xpi.writestr(info, f.read())
    os.replace(part, output)


if __name__ == "__main__":
    main()
