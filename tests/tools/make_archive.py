#!/usr/bin/env python3
"""Writes a zip or tar.gz archive described by a JSON list of entries, for the tests of
the runtime installer. Usage: make_archive.py OUTPUT (reads the list on standard input).

Each entry is an object with "name" and "type" (file, dir, symlink, hardlink, fifo,
chardev), and for files "data" (text), "source" (a file to copy), or "zeros" (that many
zero bytes); "mode" (permission bits, default 0644 for files, 0755 for folders); and for
links "target". In a zip archive, "declare" makes the headers of the first file claim
that many bytes, whatever its data is. The format follows the output's suffix (.zip or
.tar.gz)."""

import io
import json
import os
import stat
import struct
import sys
import tarfile
import zipfile


def file_bytes(entry):
    if "source" in entry:
        with open(entry["source"], "rb") as f:
            return f.read()
    if "zeros" in entry:
        return None  # streamed
    return entry.get("data", "").encode()


class Zeros(io.RawIOBase):
    """A stream of `size` zero bytes that never holds them all in memory."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = b"\0" * n
        self.left -= n
        return n


def write_tar(path, entries):
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            kind = entry["type"]
            info.mtime = 1700000000
            if kind == "file":
                info.mode = entry.get("mode", 0o644)
                data = file_bytes(entry)
                if data is None:
                    info.size = entry["zeros"]
                    tar.addfile(info, io.BufferedReader(Zeros(info.size), 1 << 20))
                else:
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                continue
            info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o777)
            info.type = {
                "dir": tarfile.DIRTYPE,
                "symlink": tarfile.SYMTYPE,
                "hardlink": tarfile.LNKTYPE,
                "fifo": tarfile.FIFOTYPE,
                "chardev": tarfile.CHRTYPE,
            }[kind]
            info.linkname = entry.get("target", "")
            tar.addfile(info)


def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            kind = entry["type"]
            info = zipfile.ZipInfo(entry["name"], date_time=(2026, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the upper bits of external_attr are a mode
            info.compress_type = zipfile.ZIP_DEFLATED
            if kind == "file":
                info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                data = file_bytes(entry)
                if data is None:
                    with archive.open(info, "w", force_zip64=True) as out:
                        left = entry["zeros"]
                        chunk = b"\0" * (1 << 20)
                        while left > 0:
                            out.write(chunk[: min(left, len(chunk))])
                            left -= min(left, len(chunk))
                else:
                    archive.writestr(info, data)
            elif kind == "dir":
                info.external_attr = (stat.S_IFDIR | entry.get("mode", 0o755)) << 16
                archive.writestr(info, b"")
            elif kind == "symlink":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, entry["target"].encode())
            else:
                raise SystemExit(f"zip archives cannot hold a {kind}")
    declared = [e["declare"] for e in entries if "declare" in e]
    if declared:
        # The uncompressed size of the first local header and central directory record.
        data = bytearray(open(path, "rb").read())
        struct.pack_into("<I", data, 22, declared[0])
        central = data.find(b"PK\x01\x02")
        struct.pack_into("<I", data, central + 24, declared[0])
        with open(path, "wb") as out:
            out.write(data)


def main():
    output = sys.argv[1]
    entries = json.load(sys.stdin)
    if output.endswith(".zip"):
        write_zip(output, entries)
    elif output.endswith(".tar.gz"):
        write_tar(output, entries)
    else:
        raise SystemExit("the output must end in .zip or .tar.gz")
    os.chmod(output, 0o644)


if __name__ == "__main__":
    main()
