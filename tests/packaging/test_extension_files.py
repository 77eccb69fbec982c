"""The file the build writes for each extension (extension/cmake/append_metadata.py): the module and DuckDB's
metadata footer, in the build folder and in the folder the package loads it from.

A second build in the same tree writes those files again while other processes load them (the wheel built
from the development build reruns the step when it runs under another Python), so each file is replaced
whole: a process reading it sees the old file or the new one, never part of one. The script is run here as
the build runs it, on the module of the built extension, with the footer fields the build gave it.
"""

import os
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "extension", "cmake", "append_metadata.py")
FOOTER = 512


def _module_and_fields(path):
    """The built extension's module (the file without its footer) and the footer's fields, as the build's
    arguments: platform, C API version, extension version, ABI type."""
    with open(path, "rb") as handle:
        data = handle.read()
    fields = [data[-FOOTER + 32 * i:-FOOTER + 32 * (i + 1)].rstrip(b"\0").decode() for i in range(8)]
    assert fields[7] == "4", fields
    return data[:-FOOTER], [fields[6], fields[5], fields[4], fields[3]]


def _write(module, target, fields, copies=()):
    args = [sys.executable, SCRIPT, module, target] + fields
    for copy in copies:
        args += ["--copy", copy]
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


def test_a_file_written_again_while_it_is_read_is_never_torn(tmp_path, sovra_extension_path):
    module, fields = _module_and_fields(sovra_extension_path)
    small = tmp_path / "small.so"
    small.write_bytes(module[: len(module) // 3])
    large = tmp_path / "large.so"
    large.write_bytes(module)
    target, copy = tmp_path / "out" / "sovra.duckdb_extension", tmp_path / "loaded" / "sovra.duckdb_extension"
    assert _write(str(small), str(target), fields, [str(copy)]).returncode == 0
    whole = {size + FOOTER for size in (len(module) // 3, len(module))}
    held = open(copy, "rb")  # a process that opened the file before the next build
    done, seen, torn = threading.Event(), set(), []

    def read():
        while not done.is_set():
            with open(copy, "rb") as handle:
                data = handle.read()
            seen.add(len(data))
            if len(data) not in whole or data[-FOOTER + 224:-FOOTER + 225] != b"4":
                torn.append(len(data))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for n in range(12):
            done_write = _write(str(large if n % 2 == 0 else small), str(target), fields, [str(copy)])
            assert done_write.returncode == 0, done_write.stderr
    finally:
        done.set()
        reader.join(60)
    assert torn == [] and seen == whole
    assert len(held.read()) == len(module) // 3 + FOOTER  # the old file, whole, under its old handle
    held.close()
    assert sorted(os.listdir(copy.parent)) == ["sovra.duckdb_extension"]  # no file left beside it
    assert target.read_bytes() == copy.read_bytes()


def test_the_written_file_loads_into_plain_duckdb_and_bad_calls_say_the_usage(tmp_path, sovra_extension_path):
    module, fields = _module_and_fields(sovra_extension_path)
    raw = tmp_path / "module.so"
    raw.write_bytes(module)
    copy = tmp_path / "it's here" / "sovra.duckdb_extension"
    assert _write(str(raw), str(tmp_path / "sovra.duckdb_extension"), fields, [str(copy)]).returncode == 0
    assert os.stat(copy).st_mode & 0o777 == 0o644
    load = ("import duckdb, sys; con = duckdb.connect(config={'allow_unsigned_extensions': 'true'}); "
            "con.execute(\"LOAD '\" + sys.argv[1].replace(\"'\", \"''\") + \"'\"); "
            "print(con.execute(\"SELECT count(*) FROM duckdb_extensions() WHERE extension_name = 'sovra' "
            "AND loaded\").fetchone()[0])")
    loaded = subprocess.run([sys.executable, "-c", load, str(copy)], capture_output=True, text=True, timeout=120)
    assert loaded.returncode == 0 and loaded.stdout.strip() == "1", loaded.stderr[-2000:]
    for args in ([str(raw)], [str(raw), str(copy)] + fields + ["--copy"]):
        bad = subprocess.run([sys.executable, SCRIPT] + args, capture_output=True, text=True, timeout=60)
        assert bad.returncode != 0 and "usage: append_metadata.py" in bad.stderr
