"""The module surface and the error model at the Python boundary."""
import errno
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import pytest

import tarnwick


def test_exactly_these_attributes_in_order():
    public = [k for k in vars(tarnwick) if not (k.startswith("__") and k.endswith("__"))]
    assert public == [
        "Tarnwick",
        "TarnwickReadTxn",
        "RecoveryRequiredError",
        "TransientStateError",
        "_downgrade_snapshot_to_legacy_v3",
        "TarnwickWarning",
        "SearchRow",
        "ItemRow",
    ]


def test_exception_classes():
    rec, tra = tarnwick.RecoveryRequiredError, tarnwick.TransientStateError
    assert issubclass(rec, RuntimeError) and issubclass(tra, OSError)
    assert rec.__module__ == "tarnwick" and tra.__module__ == "tarnwick"
    assert rec.__qualname__ == "RecoveryRequiredError"
    assert rec.__doc__.startswith("The native handle can no longer be used")
    assert tra.__doc__ == (
        "The store was mid-transition (a vacuum was committing) and no coherent view "
        "could be opened. Retry."
    )


def test_classes_and_signatures():
    t = tarnwick.Tarnwick
    assert (t.__module__, t.__qualname__, t.__bases__) == ("tarnwick", "Tarnwick", (object,))
    assert t.__doc__.startswith("A handle on one store directory")
    # Python 3.9's inspect reads no signature of a built-in class at all.
    if sys.version_info >= (3, 10):
        assert str(inspect.signature(t)) == (
            "(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
            "assume_external_process_lock=False, open_readonly_wal=False, "
            "non_blocking_reads=False, auto_persist_wal=True, analyzer=None, auto_vacuum=True)"
        )
    assert t.count.__text_signature__ == "($self, filter_json=None)"
    assert tarnwick.TarnwickReadTxn.__qualname__ == "TarnwickReadTxn"
    assert "begin_read" in tarnwick.TarnwickReadTxn.__doc__
    fn = tarnwick._downgrade_snapshot_to_legacy_v3
    assert fn.__text_signature__ == "(base)"
    assert "never uses" in fn.__doc__


def test_read_txn_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for TarnwickReadTxn$"):
        tarnwick.TarnwickReadTxn()


def test_reimport_yields_same_objects():
    first = (tarnwick.Tarnwick, tarnwick.RecoveryRequiredError, tarnwick.TransientStateError)
    del sys.modules["tarnwick"]
    again = importlib.import_module("tarnwick")
    assert (again.Tarnwick, again.RecoveryRequiredError, again.TransientStateError) == first


def test_module_file_is_abi3():
    assert os.path.basename(tarnwick.__file__).endswith(".abi3.so")


@pytest.mark.parametrize(
    "kwargs, exc, needle",
    [
        ({"open_readonly_wal": 1}, TypeError, "argument 'open_readonly_wal'"),
        ({"non_blocking_reads": None}, TypeError, "argument 'non_blocking_reads'"),
        ({"wal_sync_interval_ms": "5"}, TypeError, "argument 'wal_sync_interval_ms'"),
        ({"wal_sync_interval_ms": -1}, OverflowError, "negative"),
        ({"proc_lock_timeout_ms": 2**64}, OverflowError, "too big"),
        ({"bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
    ],
)
def test_bad_constructor_arguments_touch_nothing(store_path, kwargs, exc, needle):
    with pytest.raises(exc, match=needle):
        tarnwick.Tarnwick(store_path, **kwargs)
    assert not os.path.exists(store_path)


def test_storage_path_must_be_str(tmp_path):
    with pytest.raises(TypeError, match="argument 'storage_path'"):
        tarnwick.Tarnwick(tmp_path / "s")
    with pytest.raises(TypeError, match="multiple values for argument 'storage_path'"):
        tarnwick.Tarnwick(str(tmp_path / "s"), storage_path=str(tmp_path / "t"))
    assert not os.listdir(tmp_path)


def test_open_creates_missing_parents_and_counts_zero(tmp_path):
    path = tmp_path / "a" / "b" / "c"
    store = tarnwick.Tarnwick(str(path))
    assert path.is_dir()
    assert store.count() == 0


def test_open_failure_maps_errno_to_subclass(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError) as info:
        tarnwick.Tarnwick(str(blocker / "store"))
    assert info.value.args[0].endswith("(os error 20)")
    assert len(info.value.args) == 1


def _file_in_place_of_store(tmp_path):
    path = tmp_path / "plain-file"
    path.write_text("x")
    return str(path), {}


def _dir_under_a_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    return str(blocker / "store"), {}


def _readonly_open_of_a_new_dir(tmp_path):
    path = tmp_path / "never-written"
    path.mkdir()
    return str(path), {"open_readonly_wal": True}


@pytest.mark.parametrize(
    "setup, cls, err, filename",
    [
        (_file_in_place_of_store, NotADirectoryError, errno.ENOTDIR, "plain-file"),
        (_dir_under_a_file, NotADirectoryError, errno.ENOTDIR, "file/store"),
        (_readonly_open_of_a_new_dir, FileNotFoundError, errno.ENOENT, "never-written/docs.bin"),
    ],
)
def test_os_errors_keep_errno_filename_and_class(tmp_path, setup, cls, err, filename):
    path, kwargs = setup(tmp_path)
    with pytest.raises(OSError) as info:
        tarnwick.Tarnwick(path, **kwargs)
    e = info.value
    assert isinstance(e, cls), type(e).__mro__
    assert e.errno == err
    assert e.strerror == os.strerror(err)
    assert e.filename == str(tmp_path / filename)
    # The text is the engine's own, unchanged by the facts attached to it.
    assert e.args == (str(e),)
    assert str(e).endswith(f"{os.strerror(err)} (os error {err})")
    assert "[Errno" not in str(e)
    # It crosses process boundaries (multiprocessing pickles exceptions) as
    # the built-in class, with its facts and the engine's text.
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is cls
    assert (copy.errno, copy.filename) == (err, e.filename)
    assert str(e) in str(copy)


def _checkpointed_store(tmp_path):
    path = str(tmp_path / "store")
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    s.add("a", "alpha", metadata={"n": 1})
    s.persist()
    s.add("b", "beta")
    s.close()
    return path


def _damage_snapshot(path):
    with open(os.path.join(path, "snapshot.bin"), "r+b") as f:
        f.seek(40)
        f.write(b"\xff" * 16)
    return "snapshot.bin", "Tarnwick snapshot.bin exists but could not be read ("


def _directory_as_wal(path):
    os.remove(os.path.join(path, "wal.bin"))
    os.mkdir(os.path.join(path, "wal.bin"))
    return "wal.bin", "wal.bin in " + path + " is not a regular file (a directory)"


def _symlinked_docs(path):
    target = os.path.join(path, "docs.bin")
    os.rename(target, target + ".real")
    os.symlink(target + ".real", target)
    return "docs.bin", "docs.bin in " + path + " is not a regular file (a symbolic link)"


@pytest.mark.parametrize("damage", [_damage_snapshot, _directory_as_wal, _symlinked_docs])
def test_store_file_errors_name_the_file(tmp_path, damage):
    """A refusal to open over one store file names it in `filename`; the
    text is the engine's own, not rewritten around the attribute."""
    path = _checkpointed_store(tmp_path)
    name, text_start = damage(path)
    with pytest.raises(OSError) as info:
        tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    e = info.value
    assert e.filename == os.path.join(path, name)
    assert str(e).startswith(text_start), str(e)
    assert e.args == (str(e),)
    assert "[Errno" not in str(e) and repr(e.filename) not in str(e)


def _torn_log(store_path):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    s.add("a", "alpha")
    del s
    with open(os.path.join(store_path, "wal.bin"), "ab") as f:
        f.write(b"TWR2\x05\x00")  # an append cut short by a crash


TORN_TEXT = r"^Warning: Tarnwick wal\.bin is corrupt or truncated near byte \d+ \(.*\)\. Truncating to the last valid entry\.$"


def test_warnings_go_through_the_warnings_module(store_path, capfd):
    assert issubclass(tarnwick.TarnwickWarning, UserWarning)
    assert tarnwick.TarnwickWarning.__module__ == "tarnwick"
    _torn_log(store_path)
    capfd.readouterr()
    with pytest.warns(tarnwick.TarnwickWarning, match=TORN_TEXT) as record:
        s = tarnwick.Tarnwick(store_path)
    assert len(record) == 1
    assert record[0].filename == __file__  # attributed to the caller's line
    assert s.count() == 1
    assert capfd.readouterr().err == ""  # nothing written past the filters
    # The repair is done: the next open has nothing to say.
    del s
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tarnwick.Tarnwick(store_path).count() == 1


def test_ignored_warning_prints_nothing(store_path, capfd):
    _torn_log(store_path)
    capfd.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tarnwick.TarnwickWarning)
        assert tarnwick.Tarnwick(store_path).count() == 1
    assert capfd.readouterr().err == ""


def test_warning_as_error_raises_without_crashing(store_path):
    _torn_log(store_path)
    code = textwrap.dedent("""
        import sys, tarnwick
        try:
            tarnwick.Tarnwick(sys.argv[1])
            print("no exception")
        except tarnwick.TarnwickWarning as e:
            print("raised", type(e).__name__, str(e).startswith("Warning: Tarnwick wal.bin"))
        s = tarnwick.Tarnwick(sys.argv[1])
        s.add("b", "beta")
        print("count", s.count())
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-W", "error", "-c", code, store_path], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["raised TarnwickWarning True", "count 2"]


def test_downgrade_without_snapshot(tmp_path):
    with pytest.raises(OSError, match="^no snapshot$"):
        tarnwick._downgrade_snapshot_to_legacy_v3(str(tmp_path))


def test_new_store_files(store_path):
    tarnwick.Tarnwick(store_path)
    sizes = {name: os.path.getsize(os.path.join(store_path, name)) for name in os.listdir(store_path)}
    assert sizes == {
        "docs.bin": 64 * 1024 * 1024,
        "ids.bin": 16 * 1024 * 1024,
        "titles.bin": 16 * 1024 * 1024,
        "metadata.bin": 16 * 1024 * 1024,
        "ids_offsets.bin": 800000,
        "titles_offsets.bin": 800000,
        "meta_offsets.bin": 800000,
        "wal.bin": 0,
        ".proc_lock": 32,
    }
    with open(os.path.join(store_path, ".proc_lock"), "rb") as f:
        assert f.read() == bytes(32)
