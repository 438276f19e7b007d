"""The type stubs describe the compiled modules as they are."""

import subprocess
import sys

import pytest


def test_stubs_match_the_compiled_functions(tmp_path):
    config = tmp_path / "mypy.ini"
    # pandas, cx_Oracle and PyMySQL ship no stubs of their own; the check is
    # about precuro's names, parameters and defaults.
    config.write_text("[mypy]\nignore_missing_imports = True\n")
    # The binding library's metaclass, and its mark on a class private to its
    # module: the plans' class, whose members are still checked.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(
        "precuro\\.(fetching|dualsource)\\._Plan\n"
        "precuro\\.(fetching|dualsource)\\._Plan\\.__pybind11_module_local_.*\n"
    )
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "--mypy-config-file",
            str(config),
            "--allowlist",
            str(allowlist),
            "precuro.cleaning",
            "precuro.fetching",
            "precuro.dualsource",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", ["precuro.cleaning", "precuro.fetching", "precuro.dualsource"])
def test_every_function_has_a_docstring(module):
    mod = __import__(module, fromlist=["_"])
    for name, value in vars(mod).items():
        if callable(value) and getattr(value, "__module__", None) == module:
            assert value.__doc__ and value.__doc__.strip(), name


@pytest.mark.parametrize(
    "data_type, base_type, flagged",
    [
        ("分钟值", "预处理库", []),
        ("minute", "预处理库", ["Argument 6"]),  # data_type
        ("分钟值", "预处理", ["Argument 7"]),  # base_type
    ],
)
def test_a_type_checker_flags_labels_the_functions_do_not_know(tmp_path, data_type, base_type, flagged):
    script = tmp_path / "request.py"
    script.write_text(
        "from precuro import dualsource, fetching\n"
        f"fetching.fetching_data(None, '20200101', '20200102', '水位', '郯城', {data_type!r}, {base_type!r})\n"
        f"dualsource.fetching_data(None, '20200101', '20200102', '水位', '郯城', {data_type!r}, {base_type!r})\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    # mypy's own verdict first: a run that checked nothing (mypy missing) has no error lines either
    assert result.returncode == (1 if flagged else 0), result.stdout + result.stderr
    if not flagged:
        assert result.stdout.startswith("Success: no issues found"), result.stdout
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2 * len(flagged), result.stdout
    assert all(flagged[0] in line for line in errors), result.stdout
