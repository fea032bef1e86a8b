#!/usr/bin/env python3
"""image_bytecode_test.py IMAGE_DIR WEB_DIR

Every module of the image's web server folder (the settings modules every daemon imports, and
the console) comes with its byte-compiled form, made by the interpreter the unit runs and valid
for the module as staged: a unit that has to compile them keeps the compiler's leftovers in
every process. The form is checked against the source's hash, so that a module edited on the
unit is compiled afresh and copying the image does not spoil it.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

IMAGE, WEB = sys.argv[1], sys.argv[2]
FOLDER = os.path.realpath(os.path.join(IMAGE, WEB.lstrip("/")))


def modules():
    for root, dirs, files in os.walk(FOLDER):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(root, name)


class ImageBytecodeTest(unittest.TestCase):
    def test_every_module_has_current_hash_checked_bytecode(self):
        found = list(modules())
        self.assertIn(os.path.join(FOLDER, "_settings_store.py"), found)
        self.assertIn(os.path.join(FOLDER, "console", "server.py"), found)
        for path in found:
            with self.subTest(module=os.path.relpath(path, FOLDER)):
                with open(path, "rb") as f:
                    source = f.read()
                with open(importlib.util.cache_from_source(path), "rb") as f:
                    header = f.read(16)
                self.assertEqual(header[:4], importlib.util.MAGIC_NUMBER)
                flags = int.from_bytes(header[4:8], "little")
                self.assertEqual(flags, 0b11, "hash-based and checked against the source")
                self.assertEqual(header[8:16], importlib.util.source_hash(source))

    def test_an_import_uses_the_bytecode_and_an_edited_module_is_compiled_afresh(self):
        # A copy of the folder, imported in fresh interpreters that write no cache.
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "web")
            shutil.copytree(FOLDER, folder)
            module = os.path.join(folder, "_settings_store.py")
            probe = "import _settings_store as s; print(getattr(s, 'EDITED', 0))"

            def run():
                done = subprocess.run([sys.executable, "-B", "-S", "-c", probe], cwd=folder,
                                      capture_output=True, text=True,
                                      env={"PYTHONPATH": folder, "PYTHONVERBOSE": "1"})
                self.assertEqual(done.returncode, 0, done.stderr)
                return done.stdout.strip(), done.stderr

            taken = "code object from '%s'" % importlib.util.cache_from_source(module)
            edited, log = run()
            self.assertEqual(edited, "0")
            self.assertIn(taken, log)
            with open(module, "a") as f:
                f.write("EDITED = 1\n")
            edited, log = run()
            self.assertEqual(edited, "1")
            self.assertNotIn(taken, log)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
