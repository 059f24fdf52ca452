"""The typed stub python/tarnwick.pyi against the built module.

Every method of the module's classes and every module function that exists
at runtime must be in the stub with the same parameters (names, order, kinds
and defaults) as its runtime text signature. The stub may list methods the
running build does not have yet. `mypy --strict` must accept a typed usage
file and the command-line package against the stub."""
import ast
import inspect
import os
import shutil
import subprocess
import sys

import pytest

import tarnwick

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB = os.path.join(ROOT, "python", "tarnwick.pyi")


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


def stub_params(fn: ast.FunctionDef, drop_first: bool):
    """[(name, kind, default)] of a stub function; default is inspect's
    `empty` when there is none."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(a.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append((arg.arg, kind, default))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY,
                    inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    if a.vararg or a.kwarg:
        raise AssertionError(f"stub {fn.name} uses *args/**kwargs")
    return out[1:] if drop_first else out


def runtime_params(obj, drop_first: bool):
    sig = inspect.signature(obj)
    out = [(p.name, p.kind, p.default) for p in sig.parameters.values()]
    return out[1:] if drop_first else out


def same(stub, runtime):
    """Equal lists, with defaults compared by value and type (1 is not 1.0)."""
    return len(stub) == len(runtime) and all(
        s[0] == r[0] and s[1] == r[1] and s[2] == r[2] and type(s[2]) is type(r[2])
        for s, r in zip(stub, runtime))


def runtime_methods(cls):
    """The methods the module defines on `cls` (its method table)."""
    return {name: obj for name, obj in vars(cls).items()
            if type(obj).__name__ == "method_descriptor"}


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


@pytest.mark.parametrize("cls_name", ["Tarnwick", "TarnwickReadTxn"])
def test_methods_match_runtime_text_signatures(cls_name):
    cls = getattr(tarnwick, cls_name)
    stub_cls = stub_classes()[cls_name]
    stub_fns = {n.name: n for n in stub_cls.body if isinstance(n, ast.FunctionDef)}
    methods = runtime_methods(cls)
    assert methods, "no methods found at runtime"
    missing = sorted(set(methods) - set(stub_fns))
    assert not missing, f"runtime methods of {cls_name} missing from the stub: {missing}"
    mismatched = []
    for name, obj in methods.items():
        assert obj.__text_signature__, f"{cls_name}.{name} has no text signature"
        stub = stub_params(stub_fns[name], drop_first=True)
        runtime = runtime_params(obj, drop_first=True)
        if not same(stub, runtime):
            mismatched.append(f"{name}: stub {stub} != runtime {runtime}")
    assert not mismatched, "\n".join(mismatched)


def test_constructor_and_module_functions():
    stub_fns = {n.name: n for n in stub_classes()["Tarnwick"].body
                if isinstance(n, ast.FunctionDef)}
    assert same(stub_params(stub_fns["__new__"], drop_first=True),
                runtime_params(tarnwick.Tarnwick, drop_first=False))
    module_stub = {n.name: n for n in stub_tree().body if isinstance(n, ast.FunctionDef)}
    functions = {name: obj for name, obj in vars(tarnwick).items()
                 if type(obj).__name__ == "builtin_function_or_method"}
    assert functions
    for name, obj in functions.items():
        assert name in module_stub, f"module function {name} missing from the stub"
        assert same(stub_params(module_stub[name], drop_first=False),
                    runtime_params(obj, drop_first=False)), name
    # Exceptions: declared with the runtime base classes.
    classes = stub_classes()
    for name in ("RecoveryRequiredError", "TransientStateError"):
        runtime_base = getattr(tarnwick, name).__bases__[0].__name__
        assert [b.id for b in classes[name].bases] == [runtime_base], name
    public = {n for n in vars(tarnwick) if not n.startswith("__")}
    assert public <= set(classes) | set(module_stub), public - set(classes) - set(module_stub)


def test_stub_checker_catches_drift(tmp_path):
    """The comparison itself: a renamed parameter or a changed default fails."""
    fn = ast.parse("def search_bm25(self, query: str, filter=None, limit: int = 11): ...").body[0]
    runtime = runtime_params(tarnwick.Tarnwick.search_bm25, drop_first=True)
    assert not same(stub_params(fn, drop_first=True), runtime)
    pok = inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert not same([("x", pok, 1.0)], [("x", pok, 1)])
    assert same([("x", pok, None)], [("x", pok, None)])


def test_mypy_strict_on_typed_usage(tmp_path):
    if shutil.which("mypy") is None and subprocess.run(
            [sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (scripts/setup.sh installs it)")
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "python"))
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"),
         os.path.join(ROOT, "tests", "typing", "usage.py"),
         os.path.join(ROOT, "python", "tarnwick_cli")],
        capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    # The stub is what mypy used: a wrong type in a copy of the usage file fails.
    bad = tmp_path / "bad_usage.py"
    bad.write_text("import tarnwick\nn: str = tarnwick.Tarnwick('/x').count()\n")
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                        str(tmp_path / "cache"), str(bad)],
                       capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert r.returncode == 1 and "Incompatible types" in r.stdout, r.stdout
