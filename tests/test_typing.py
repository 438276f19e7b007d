"""The type stubs describe the compiled modules as they are."""
import subprocess
import sys

import pytest


def test_stubs_match_the_compiled_functions(tmp_path):
    config = tmp_path / "mypy.ini"
    # pandas, cx_Oracle and PyMySQL ship no stubs of their own; the check is
    # about precuro's names, parameters and defaults.
    config.write_text("[mypy]\nignore_missing_imports = True\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config),
         "precuro.cleaning", "precuro.fetching", "precuro.dualsource"],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", ["precuro.cleaning", "precuro.fetching", "precuro.dualsource"])
def test_every_function_has_a_docstring(module):
    mod = __import__(module, fromlist=["_"])
    for name, value in vars(mod).items():
        if callable(value) and getattr(value, "__module__", None) == module:
            assert value.__doc__ and value.__doc__.strip(), name
