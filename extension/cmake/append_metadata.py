"""Appends DuckDB's 512-byte extension metadata footer to a built extension.

The footer is eight 32-byte NUL-padded fields followed by a 256-byte signature
(zeros: the extension is unsigned). DuckDB reads the fields in reverse order,
so on disk they are: three unused fields, the ABI type, the extension version,
the C API version, the platform, and the magic value "4".

usage: append_metadata.py <input> <output> <platform> <c api version> <extension version> [<abi type>]

The ABI type is C_STRUCT (the default: the stable C API, loadable into the
given C API version and later) or C_STRUCT_UNSTABLE (the unstable C API of one
DuckDB release; the version field then names that release).
"""

import os
import shutil
import sys

FIELD_SIZE = 32
SIGNATURE_SIZE = 256


def field(text):
    data = text.encode("ascii")
    if len(data) > FIELD_SIZE:
        raise SystemExit("append_metadata.py: the field '%s' is longer than %d bytes." % (text, FIELD_SIZE))
    return data + b"\0" * (FIELD_SIZE - len(data))


ABI_TYPES = ("C_STRUCT", "C_STRUCT_UNSTABLE")


def footer(platform, api_version, extension_version, abi_type="C_STRUCT"):
    if abi_type not in ABI_TYPES:
        raise SystemExit("append_metadata.py: unknown ABI type '%s' (one of %s)." % (abi_type, ", ".join(ABI_TYPES)))
    fields = ["", "", "", abi_type, extension_version, api_version, platform, "4"]
    return b"".join(field(value) for value in fields) + b"\0" * SIGNATURE_SIZE


def main(argv):
    if len(argv) not in (6, 7):
        raise SystemExit(__doc__)
    source, target, platform, api_version, extension_version = argv[1:6]
    abi_type = argv[6] if len(argv) == 7 else "C_STRUCT"
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    tmp = target + ".tmp"
    shutil.copyfile(source, tmp)
    with open(tmp, "ab") as out:
        out.write(footer(platform, api_version, extension_version, abi_type))
    shutil.move(tmp, target)


if __name__ == "__main__":
    main(sys.argv)
