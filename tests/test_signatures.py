"""One declaration of each function's parameters, and calls that do not fit it.

Each compiled module declares its functions' parameters once (`_signatures`):
the binding, help() and inspect.signature come from it (test_package.py), and
here the hand-written records are held against it: the type stubs and the
README's signature lines. A call that does not bind raises the TypeError a
Python function with the same parameters raises, word for word, on the
running interpreter.
"""

import ast
import pathlib
import re

import pandas
import pytest

import precuro.cleaning
import precuro.dualsource
import precuro.fetching

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = {
    "precuro.fetching": precuro.fetching,
    "precuro.dualsource": precuro.dualsource,
    "precuro.cleaning": precuro.cleaning,
}
REQUIRED = object()
KEYWORD_ONLY = object()  # the "*" before keyword-only parameters
AT_IMPORT = object()


def declaration(module, name):
    """[(parameter, default)] with REQUIRED and AT_IMPORT for the two kinds
    of parameter that have no literal default."""
    out = []
    for entry in MODULES[module]._signatures[name]:
        if entry == ("*",):  # the keyword-only parameters follow
            out.append(("*", KEYWORD_ONLY))
        elif len(entry) == 1:
            out.append((entry[0], REQUIRED))
        elif len(entry) == 3:
            out.append((entry[0], AT_IMPORT))
        else:
            out.append(entry)
    return out


DECLARED = [(module, name) for module, mod in MODULES.items() for name in mod._signatures]


def same_default(got, want):
    # type first: False must not pass for 0, nor True for 1
    return (type(got), got) == (type(want), want)


# ---- the stubs --------------------------------------------------------------


def stub_functions(module):
    tree = ast.parse((ROOT / "src" / "precuro" / (module.split(".")[1] + ".pyi")).read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("module", MODULES)
def test_stub_declares_the_modules_functions(module):
    assert list(stub_functions(module)) == list(MODULES[module]._signatures)


@pytest.mark.parametrize("module, name", DECLARED)
def test_stub_parameters_and_defaults_are_the_declared(module, name):
    args = stub_functions(module)[name].args
    assert not (args.posonlyargs or args.vararg or args.kwarg)

    def default(d):
        return AT_IMPORT if isinstance(d, ast.Constant) and d.value is Ellipsis else ast.literal_eval(d)

    defaults = [REQUIRED] * (len(args.args) - len(args.defaults)) + [default(d) for d in args.defaults]
    stub = [(a.arg, d) for a, d in zip(args.args, defaults)]
    if args.kwonlyargs:
        stub.append(("*", KEYWORD_ONLY))
        stub += [(a.arg, REQUIRED if d is None else default(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    want = declaration(module, name)
    assert [p for p, _ in stub] == [p for p, _ in want]
    for (param, got), (_, expected) in zip(stub, want):
        if expected is REQUIRED or expected is AT_IMPORT or expected is KEYWORD_ONLY:
            assert got is expected, param
        else:
            assert same_default(got, expected), param


# ---- the README -------------------------------------------------------------


def readme_signatures():
    """Every `name(params)` of the README that reads as a parameter list
    (calls with values, such as `fetching_data(conn, today - period, ...)`,
    do not), with the module its section is about."""
    text = re.sub(r"^```.*?^```", "", (ROOT / "README.md").read_text(encoding="utf-8"), flags=re.S | re.M)
    sections = re.split(r"^## ", text, flags=re.M)
    found = []
    for section in sections:
        heading = section.split("\n", 1)[0].strip()
        home = heading if heading in MODULES else "precuro.fetching"
        for span in re.findall(r"`([^`]+)`", section):
            match = re.fullmatch(r"(?:(precuro\.\w+)\.)?(\w+)\((.*)\)", " ".join(span.split()), flags=re.S)
            if not match:
                continue
            module = match.group(1) or home
            if module not in MODULES or match.group(2) not in MODULES[module]._signatures:
                continue
            try:
                tree = ast.parse(f"def {match.group(2)}({match.group(3)}): pass")
            except SyntaxError:
                continue
            found.append((module, match.group(2), tree.body[0].args, span))
    return found


def test_readme_signature_lines_are_the_declared():
    checked = set()
    for module, name, args, span in readme_signatures():
        want = [(p, d) for p, d in declaration(module, name) if d is not KEYWORD_ONLY]
        written = args.args + args.kwonlyargs
        assert [a.arg for a in written] == [p for p, _ in want], span
        assert len(args.args) == len(want) - len(args.kwonlyargs), span  # the "*" where declared
        defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults + args.kw_defaults
        for arg, default, (_, expected) in zip(written, defaults, want):
            if default is None:
                # the README leaves the defaults computed at import to its prose
                assert expected is REQUIRED or expected is AT_IMPORT, (span, arg.arg)
            else:
                assert expected is not REQUIRED and expected is not AT_IMPORT, (span, arg.arg)
                assert same_default(ast.literal_eval(default), expected), (span, arg.arg)
        checked.add(module + "." + name)
    # the lines that give a whole signature were found (a change of the
    # README's markup must not leave this test checking nothing)
    assert {
        "precuro.fetching.fetching_data",
        "precuro.fetching.fetching_dialog",
        "precuro.fetching.load_Oracle_data_daily",
        "precuro.fetching.load_Oracle_data_resistivity_year",
        "precuro.cleaning.split_lines",
        "precuro.cleaning.remove_steps_v2",
        "precuro.dualsource.conn_to_MySQL",
    } <= checked, checked


# ---- calls that do not bind -------------------------------------------------


def python_twin(name, params):
    """A Python function of the same name, parameters and defaults."""
    defaults = {}
    listed = []
    for i, (param, default) in enumerate(params):
        if default is REQUIRED or default is KEYWORD_ONLY:
            listed.append(param)
        else:
            defaults[f"_d{i}"] = default
            listed.append(f"{param}=_d{i}")
    scope = dict(defaults)
    exec(f"def {name}({', '.join(listed)}):\n    pass\n", scope)
    return scope[name]


def call_cases():
    cases = []
    for module, name in DECLARED:
        params = declaration(module, name)
        names = [p for p, d in params if d is not KEYWORD_ONLY]
        required = [p for p, d in params if d is REQUIRED]
        # a near miss of a parameter name, as a caller writes it
        wrong = "station" if "station" not in names else "stationid"

        def case(label, args, kwargs, module=module, name=name):
            cases.append(pytest.param(module, name, args, kwargs, id=f"{module}.{name}-{label}"))

        case("unknown-keyword", [0] * len(required), {wrong: 0})
        case("unknown-keyword-alone", [], {"no_such_parameter": 0})
        case("too-many-positionals", [0] * (len(names) + 1), {})
        case("too-many-positionals-and-unknown-keyword", [0] * (len(names) + 1), {wrong: 0})
        for missing in (1, 2, 3):
            if missing <= len(required):
                # the last ones left out, the others by position; then the
                # first ones left out, the others by name
                case(f"missing-{missing}-last", [0] * (len(required) - missing), {})
                case(f"missing-{missing}-first", [], {p: 0 for p in names[missing:]})
        if required:
            case("missing-and-unknown-keyword", [], {wrong: 0})
        for i, param in enumerate(names):
            case(f"twice-{param}", [0] * (i + 1), {param: 0})
        # a frame among the arguments of a wrong call: its text is nowhere in
        # the message
        case("unknown-keyword-with-a-frame", [pandas.DataFrame({"v": range(50)})] * len(required), {wrong: 0})
    return cases


@pytest.mark.parametrize("module, name, args, kwargs", call_cases())
def test_wrong_call_raises_what_python_raises(module, name, args, kwargs):
    twin = python_twin(name, declaration(module, name))
    with pytest.raises(TypeError) as python:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as compiled:
        getattr(MODULES[module], name)(*args, **kwargs)
    assert type(compiled.value) is TypeError
    assert str(compiled.value) == str(python.value)


def test_wrong_call_names_the_function_as_documented():
    with pytest.raises(TypeError) as error:
        precuro.fetching.fetching_data(None, "20200101", "20200102", "水位", "分钟值", "预处理库")
    assert str(error.value) == "fetching_data() missing 1 required positional argument: 'base_type'"
    with pytest.raises(TypeError) as error:
        precuro.dualsource.fetching_data(None, "20200101", "20200102", "水位", station="郯城")
    assert str(error.value).startswith("fetching_data() got an unexpected keyword argument 'station'")
