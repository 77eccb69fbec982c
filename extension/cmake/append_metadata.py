"""Appends DuckDB's 512-byte extension metadata footer to a built extension.

The footer is eight 32-byte NUL-padded fields followed by a 256-byte signature
(zeros: the extension is unsigned). DuckDB reads the fields in reverse order,
so on disk they are: three unused fields, the ABI type, the extension version,
the C API version, the platform, and the magic value "4".

usage: append_metadata.py <input> <output> <platform> <c api version> <extension version> [<abi type>]
                          [--copy <path>]...

The output, and each copy, is written beside its place and renamed over it: a process loading the
extension while a build writes it again (a second build in the same tree, a wheel built from it) reads
either the old file or the new one, never a torn one, and a process that has it mapped keeps the old.

The ABI type is C_STRUCT (the default: the stable C API, loadable into the
given C API version and later) or C_STRUCT_UNSTABLE (the unstable C API of one
DuckDB release; the version field then names that release).
"""

import os
import tempfile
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


def write_replacing(path, data):
    """Writes ``data`` to ``path`` through a file of its own in the same folder, renamed over ``path``."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    args, copies = [], []
    rest = iter(argv[1:])
    for arg in rest:
        if arg == "--copy":
            copies.append(next(rest, None))
            if copies[-1] is None:
                raise SystemExit(__doc__)
        else:
            args.append(arg)
    if len(args) not in (5, 6):
        raise SystemExit(__doc__)
    source, target, platform, api_version, extension_version = args[:5]
    abi_type = args[5] if len(args) == 6 else "C_STRUCT"
    with open(source, "rb") as module:
        data = module.read() + footer(platform, api_version, extension_version, abi_type)
    for path in [target] + copies:
        write_replacing(path, data)


if __name__ == "__main__":
    main(sys.argv)
