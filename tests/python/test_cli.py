"""The `tarnwick` command-line tool, run as a separate process on real stores.

The corpus is the committed WordNet sample next to the project (or, without
it, the same text converted from Debian's wordnet-base). Hits are checked
against a model of the tokenizer written here: lowercase, accents removed,
words of letters and digits, joined runs with digits glued together.
"""
import json
import os
import random
import re
import subprocess
import sys
import unicodedata

import pytest

import tarnwick

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def sample_corpus():
    """../shared/corpora/samples/wordnet.jsonl beside the project (or beside
    the folder of worktrees), or $TARNWICK_SAMPLE_CORPUS."""
    env = os.environ.get("TARNWICK_SAMPLE_CORPUS")
    if env:
        return env
    for up in (os.path.dirname(ROOT), os.path.dirname(os.path.dirname(ROOT))):
        path = os.path.join(up, "shared", "corpora", "samples", "wordnet.jsonl")
        if os.path.exists(path):
            return path
    return None


def run_cli(*args, input_bytes=None, **env_extra):
    env = dict(os.environ, NO_COLOR="1", **env_extra)
    r = subprocess.run([sys.executable, "-m", "tarnwick_cli", *args], capture_output=True,
                       input=input_bytes, env=env, timeout=300)
    r.stdout, r.stderr = r.stdout.decode("utf-8"), r.stderr.decode("utf-8")
    return r


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# ------------------------------------------------------------ tokenizer model

WORD = re.compile(r"[^\W_]+")


def model_tokens(text):
    text = re.sub(r"<[^>]*>", " ", text) if "<" in text else text
    if text.isascii():
        text = text.lower()
    else:
        text = unicodedata.normalize("NFD", text)
        text = "".join(c for c in text if not unicodedata.category(c).startswith("M")).lower()
    tokens, run, prev_end = [], [], None
    for m in WORD.finditer(text):
        if run and not (m.start() == prev_end + 1 and text[prev_end] in "-./"):
            tokens += emit(run)
            run = []
        run.append(m.group())
        prev_end = m.end()
    return tokens + emit(run)


def emit(run):
    if len(run) > 1 and any(c.isdigit() and c.isascii() for part in run for c in part):
        glued = "".join(run)
        return [glued] if len(glued.encode()) >= 2 else []
    return [w for w in run if len(w.encode()) >= 2]


# ------------------------------------------------------------------ fixtures


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """(path of a JSONL corpus, its documents)."""
    path = sample_corpus()
    if path is None:
        sys.path.insert(0, os.path.join(ROOT, "examples"))
        try:
            import demo
        finally:
            sys.path.pop(0)
        if not os.path.exists(os.path.join(demo.WORDNET_DIR, "data.noun")):
            pytest.skip("no sample corpus and no wordnet-base")
        path = str(tmp_path_factory.mktemp("corpus") / "wordnet.jsonl")
        demo.write_jsonl(path, 2000)
    with open(path, encoding="utf-8") as f:
        docs = [json.loads(line) for line in f]
    return path, docs


@pytest.fixture(scope="module")
def indexed(corpus, tmp_path_factory):
    """A store holding the corpus, indexed through the tool in batches of 300."""
    path, docs = corpus
    store = str(tmp_path_factory.mktemp("cli") / "store")
    r = run_cli("index", store, path, "--batch", "300")
    assert r.returncode == 0, r.stderr
    return store, docs


@pytest.fixture(scope="module")
def rng():
    seed = int(os.environ.get("TARNWICK_TEST_SEED", random.randrange(1 << 30)))
    print(f"test_cli seed {seed}")
    return random.Random(seed)


def doc_tokens(doc):
    return set(model_tokens(doc["title"])) | set(model_tokens(doc["content"]))


# -------------------------------------------------------------------- tests


def test_index_stats_and_get(indexed):
    store, docs = indexed
    stats = json.loads(run_cli("stats", store, "--json").stdout)
    assert stats["documents"] == len({d["id"] for d in docs})
    assert stats["deleted"] == 0
    # index ends with a checkpoint: the log is empty, the snapshot holds all.
    assert stats["log_bytes"] == 0 and stats["snapshot_bytes"] > 0
    # Sizes are the blocks the sparse data files use, not their apparent sizes.
    assert stats["used_bytes"] == sum(stats["files"].values())
    assert stats["files"]["docs.bin"] < stats["apparent_bytes"]["docs.bin"]
    doc = docs[len(docs) // 2]
    r = run_cli("get", store, doc["id"])
    assert r.returncode == 0 and r.stdout == doc["content"] + "\n"
    r = run_cli("get", store, doc["id"], "--json")
    want = {"id": doc["id"], "content": doc["content"]}
    if doc.get("title"):
        want["title"] = doc["title"]
    if doc.get("metadata"):
        want["metadata"] = doc["metadata"]
    assert json.loads(r.stdout) == want
    text = run_cli("stats", store).stdout
    assert f"documents  {stats['documents']}" in text and "wal.bin" in text


def test_search_modes_against_model(indexed, rng):
    store, docs = indexed
    tokens = [doc_tokens(d) for d in docs]
    vocab = sorted({t for ts in tokens for t in ts if t.isascii() and t.isalpha() and len(t) > 3})
    by_id = {d["id"]: ts for d, ts in zip(docs, tokens)}
    checked = 0
    for _ in range(30):
        a, b = rng.sample(vocab, 2)
        with_a = {d["id"] for d, ts in zip(docs, tokens) if a in ts}
        # bm25: every document holding the word, no other, best first.
        hits = json_lines(run_cli("search", store, a, "--limit", "5000", "--json").stdout)
        assert {h["id"] for h in hits} == with_a, a
        assert [h["rank"] for h in hits] == list(range(1, len(hits) + 1))
        assert all(x["score"] >= y["score"] for x, y in zip(hits, hits[1:]))
        # query: +a -b.
        expected = {i for i in with_a if b not in by_id[i]}
        r = run_cli("search", store, f"+{a} -{b}", "--mode", "query", "--limit", "5000", "--json")
        assert {h["id"] for h in json_lines(r.stdout)} == expected, (a, b)
        assert r.returncode == (0 if expected else 1)
        # plain, both words, any of them.
        either = with_a | {i for i, ts in by_id.items() if b in ts}
        r = run_cli("search", store, f"{a} {b}", "--mode", "plain", "--any", "--limit", "5000",
                    "--json")
        assert {h["id"] for h in json_lines(r.stdout)} == either, (a, b)
        checked += len(with_a)
    assert checked > 0


def test_search_output_snippet_filter_fuzzy(indexed):
    store, docs = indexed
    # A rare title word, so that its document ranks among the first hits in
    # whichever corpus the fixture found.
    tokens = [doc_tokens(d) for d in docs]
    candidates = [(sum(1 for t in tokens if d["title"].lower() in t), i)
                  for i, d in enumerate(docs) if len(d["title"]) > 5 and d["title"].isalpha()]
    target = docs[min(candidates)[1]]
    word = target["title"].lower()
    pos = target["metadata"]["pos"]
    # Plain text output: rank, score, id, title, a snippet without markup.
    r = run_cli("search", store, word, "--limit", "3")
    assert r.returncode == 0
    assert target["id"] in r.stdout
    assert "<em>" not in r.stdout and "\x1b[" not in r.stdout
    # JSON: the snippet is the highlight without markup; the filter holds.
    hits = json_lines(run_cli("search", store, word, "--json", "--filter",
                              json.dumps({"pos": pos})).stdout)
    assert target["id"] in {h["id"] for h in hits}
    assert all(h["metadata"]["pos"] == pos for h in hits)
    for h in hits:
        if h["highlight"]:
            assert "<em>" in h["highlight"]
            assert h["snippet"] == re.sub(r"</?em>", "", h["highlight"]).replace(
                "&quot;", '"').replace("&#39;", "'").replace("&lt;", "<").replace(
                "&gt;", ">").replace("&amp;", "&")
    # A one-letter typo finds the word with --fuzzy 1 only.
    typo = word[:2] + ("x" if word[2] != "x" else "y") + word[3:]
    assert target["id"] not in run_cli("search", store, typo, "--mode", "plain",
                                       "--limit", "50").stdout
    fuzzy = json_lines(run_cli("search", store, typo, "--mode", "plain", "--fuzzy", "1",
                               "--limit", "50", "--json").stdout)
    assert target["id"] in {h["id"] for h in fuzzy}


@pytest.mark.parametrize("args, code, message", [
    (["search", "{store}", "zzqqxxnothing"], 1, "no hits"),
    (["get", "{store}", "no-such-id"], 1, "no document with id"),
    (["search", "{store}", "word", "--mode", "bogus"], 2, "usage error"),
    (["search", "{store}", "word", "--fuzzy", "1"], 2, "--fuzzy needs --mode plain"),
    (["search", "{store}", "word", "--filter", "{not json"], 2, "--filter"),
    (["search", "{store}", "word", "--filter", '{"pos": {"$bogus": 1}}'], 2, "invalid search"),
    (["search", "{store}", "word", "--limit", "0"], 2, "usage error"),
    (["search", "{missing}", "word"], 2, "no store at"),
    (["stats", "{plain_dir}"], 2, "not a Tarnwick store"),
    (["frobnicate"], 2, "usage error"),
    (["index", "{store}"], 2, "usage error"),
    (["index", "{new}", "{missing}"], 2, "cannot read"),
    (["search", "{store}", "word", "--limit", "18446744073709551616"], 2, "usage error"),
    (["search", "{store}", "word", "--window", "18446744073709551616"], 2, "usage error"),
    (["search", "{store}", "word", "--mode", "plain", "--fuzzy", "18446744073709551616"], 2,
     "usage error"),
    # Only `index` creates a store: every other command refuses a path without one.
    (["persist", "{missing}"], 2, "no store at"),
    (["vacuum", "{missing}"], 2, "no store at"),
    (["verify", "{missing}"], 2, "no store at"),
    (["verify", "{missing}", "--flush"], 2, "no store at"),
    (["get", "{missing}", "x"], 2, "no store at"),
    (["stats", "{missing}"], 2, "no store at"),
    (["persist", "{plain_dir}"], 2, "not a Tarnwick store"),
    (["vacuum", "{plain_dir}"], 2, "not a Tarnwick store"),
    (["verify", "{plain_dir}", "--flush"], 2, "not a Tarnwick store"),
    (["search", "{plain_dir}", "word"], 2, "not a Tarnwick store"),
    (["get", "{plain_dir}", "x"], 2, "not a Tarnwick store"),
    (["verify", "{plain_dir}"], 2, "not a Tarnwick store"),
    (["delete", "{missing}", "x"], 2, "no store at"),
    (["delete", "{plain_dir}", "x"], 2, "not a Tarnwick store"),
    (["export", "{plain_dir}"], 2, "not a Tarnwick store"),
    (["delete", "{store}"], 2, "give either IDs or --filter"),
    (["delete", "{store}", "no-such-id"], 1, "no such document"),
    (["export", "{store}", "--filter", "{"], 2, "cannot export"),
])
def test_exit_codes_and_one_line_errors(indexed, tmp_path, args, code, message):
    store, _ = indexed
    plain_dir = tmp_path / "plain"
    plain_dir.mkdir()
    names = dict(store=store, missing=str(tmp_path / "nope"), plain_dir=str(plain_dir),
                 new=str(tmp_path / "new"))
    r = run_cli(*[a.format(**names) if a.startswith("{") and a.endswith("}") and
                  a[1:-1] in names else a for a in args])
    err = r.stderr
    assert r.returncode == code, err
    assert message in err
    assert err.count("\n") == 1, err  # one line
    assert "Traceback" not in err
    assert not os.path.exists(names["missing"])  # only `index` creates a store
    assert os.listdir(plain_dir) == []


def test_bad_line_keeps_earlier_batches(corpus, tmp_path):
    path, docs = corpus
    good = [json.dumps(d, ensure_ascii=False) for d in docs[:250]]
    cases = [
        ("{not json", "invalid JSON"),
        (json.dumps({"id": "x", "title": "t"}), 'missing field "content"'),
        (json.dumps({"id": 5, "content": "c"}), 'field "id" must be a string'),
        (json.dumps({"id": "x", "content": "c", "metadata": [1]}), "must be a JSON object"),
        # Valid JSON the store refuses (content over the limit set below):
        # found by writing the refused batch one document at a time.
        (json.dumps({"id": "x", "content": "long " * 1000}), "exceeds the 2000-byte limit"),
    ]
    for n, (bad, reason) in enumerate(cases):
        store = str(tmp_path / f"s{n}")
        src = tmp_path / f"in{n}.jsonl"
        # 250 good lines, the bad one at line 251, more good ones after it.
        src.write_text("\n".join(good[:250] + [bad] + good[200:] + [""]), encoding="utf-8")
        r = run_cli("index", store, str(src), "--batch", "100",
                    TARNWICK_MAX_CONTENT_BYTES="2000")
        err = r.stderr
        assert r.returncode == 2, err
        assert "line 251:" in err and err.count("\n") == 1, err
        assert reason in err
        assert "250 document(s) before it were written" in err
        # Every document before the bad line is searchable, nothing after it.
        handle = tarnwick.Tarnwick(store, open_readonly_wal=True)
        assert handle.count() == 250
        for d in docs[:250:25]:
            assert handle.get_content(d["id"]) == d["content"]
        ids = {row[0] for row in handle.search_bm25(docs[0]["title"], limit=50, match_any=True)}
        assert docs[0]["id"] in ids


def test_index_from_stdin_other_fields_and_persist_verify(tmp_path):
    store = str(tmp_path / "s")
    lines = [json.dumps({"key": f"k{i}", "body": f"alpha beta{i} gamma", "head": f"Head {i}"})
             for i in range(50)]
    data = ("\n".join(lines) + "\n\n").encode()  # a blank line is skipped
    r = run_cli("index", store, "-", "--id-field", "key", "--content-field", "body",
                "--title-field", "head", "--metadata-field", "", input_bytes=data)
    assert r.returncode == 0, r.stderr
    assert "50 new, the store holds 50" in r.stdout
    # Re-indexing the same ids changes nothing.
    r = run_cli("index", store, "-", "--id-field", "key", "--content-field", "body",
                input_bytes=data)
    assert "0 new, the store holds 50" in r.stdout
    hits = json_lines(run_cli("search", store, "head", "--json", "--limit", "100").stdout)
    assert len(hits) == 50 and all(h["title"].startswith("Head ") for h in hits)

    handle = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    for i in range(0, 50, 5):
        handle.delete(f"k{i}")
    del handle
    stats = json.loads(run_cli("stats", store, "--json").stdout)
    assert (stats["documents"], stats["deleted"]) == (40, 10)
    # Each content record is its UTF-8 bytes behind a 4-byte length.
    size = {i: 4 + len(f"alpha beta{i} gamma") for i in range(50)}
    deleted = sum(size[i] for i in range(0, 50, 5))
    live = sum(size.values()) - deleted
    assert (stats["live_content_bytes"], stats["deleted_content_bytes"]) == (live, deleted)
    assert stats["space_amplification"] == pytest.approx((live + deleted) / live)
    ratio = f"{(live + deleted) / live:.2f}x the live part (automatic vacuum at 1.5x)"
    assert ratio in run_cli("stats", store).stdout
    assert run_cli("persist", store).returncode == 0
    stats = json.loads(run_cli("stats", store, "--json").stdout)
    assert stats["log_bytes"] == 0 and stats["snapshot_bytes"] > 0
    r = run_cli("verify", store, "--json")
    report = json.loads(r.stdout)
    assert r.returncode == 0 and report["ok"] and report["verified"]
    # Flip a byte inside the committed region of docs.bin: verify fails, exit 1.
    with open(os.path.join(store, "docs.bin"), "r+b") as f:
        f.seek(10)
        byte = f.read(1)
        f.seek(10)
        f.write(bytes([byte[0] ^ 0xFF]))
    r = run_cli("verify", store)
    assert r.returncode == 1 and "docs.bin" in r.stderr


def test_vacuum_command(tmp_path):
    if not hasattr(tarnwick.Tarnwick, "vacuum"):
        pytest.skip("this build of the module has no vacuum()")
    store = str(tmp_path / "s")
    handle = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    handle.add_batch([f"d{i}" for i in range(20)], [f"text number {i}" for i in range(20)])
    for i in range(0, 20, 2):
        handle.delete(f"d{i}")
    del handle
    r = run_cli("vacuum", store)
    assert r.returncode == 0 and "compacted" in r.stdout, r.stderr
    stats = json.loads(run_cli("stats", store, "--json").stdout)
    assert (stats["documents"], stats["deleted"]) == (10, 0)
    r = run_cli("vacuum", store)
    assert r.returncode == 0 and "nothing to compact" in r.stdout


def test_search_colours_only_on_a_terminal(indexed):
    """On a pseudo-terminal the matched words and scores are coloured."""
    store, docs = indexed
    word = next(d["title"] for d in docs if d["title"].isalpha() and len(d["title"]) > 4)
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    _, out = run_on_terminal(["search", store, word.lower(), "--limit", "2"], env)
    assert b"\x1b[" in out, out


# ------------------------------------------------------- hostile store texts

# Every control character a terminal acts on: C0 (tab and line feed only
# where the output is multi-line), DEL and C1.
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")

HOSTILE = [
    ("t1", "\x1b[2J", "plain words one", {"k": "v"}),
    ("id\x1b]0;pwned\x07", "t\x1b]0;pwned\x07", "plain words two", {"k": "\x1b[5m"}),
    ("c1\x9b31m", "title\x9d2;x\x9c", "plain \x1b[31mwords\x1b[0m three\x7f", {"k\x1b": "\x85"}),
]


@pytest.fixture(scope="module")
def hostile_store(tmp_path_factory):
    store = str(tmp_path_factory.mktemp("hostile") / "s")
    s = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    for doc_id, title, content, meta in HOSTILE:
        s.add(doc_id, content, title=title, metadata=json.dumps(meta))
    del s
    # A file name is store text too.
    open(os.path.join(store, "junk\x1b[2Jname"), "w").close()
    return store


def run_on_terminal(args, env):
    """Runs the tool with its stdout on a pseudo-terminal; (exit code, output bytes)."""
    pty = pytest.importorskip("pty")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(sys.executable, [sys.executable, "-m", "tarnwick_cli", *args], env)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


def on_terminal(*args):
    """The tool on a pseudo-terminal without colours; (exit code, output text)."""
    code, out = run_on_terminal(args, dict(os.environ, NO_COLOR="1"))
    return code, out.decode("utf-8")


@pytest.mark.parametrize("args", [
    ["search", "{store}", "plain words", "--any"],
    ["search", "{store}", "plain words", "--any", "--json"],
    ["search", "{store}", "words", "--mode", "plain", "--json", "--limit", "5"],
    ["search", "{store}", "\x1b[2Jnothing"],                  # the query in the error line
    ["get", "{store}", "id\x1b]0;pwned\x07", "--json"],
    ["get", "{store}", "missing\x1b]0;x\x07"],               # the id in the error line
    ["stats", "{store}"],
    ["stats", "{store}", "--json"],
    ["verify", "{store}", "--json"],
    ["search", "{store}\x1b[2J", "x"],                        # the path in the error line
])
def test_store_text_is_escaped(hostile_store, args):
    r = run_cli(*[a.replace("{store}", hostile_store) for a in args])
    assert r.returncode in (0, 1, 2), r.stderr
    assert r.stdout or r.stderr
    for stream in (r.stdout, r.stderr):
        assert not RAW_CONTROL.search(stream), repr(stream)
    if "--json" in args and r.stdout:
        for line in r.stdout.splitlines():
            json.loads(line)  # still JSON, with the texts intact after decoding


def test_escaped_texts_stay_readable_and_json_round_trips(hostile_store):
    r = run_cli("search", hostile_store, "plain words", "--any")
    assert "\\x1b]0;pwned\\x07" in r.stdout and "\\x1b[2J" in r.stdout and "\\x9b31m" in r.stdout
    hits = json_lines(run_cli("search", hostile_store, "plain words", "--any", "--json").stdout)
    assert {(h["id"], h["title"]) for h in hits} == {(d[0], d[1]) for d in HOSTILE}
    assert {json.dumps(h["metadata"]) for h in hits} == {json.dumps(d[3]) for d in HOSTILE}


def test_get_escapes_on_a_terminal_and_is_exact_in_a_pipe(hostile_store):
    doc_id, _, content, _ = HOSTILE[2]
    code, out = on_terminal("get", hostile_store, doc_id)
    assert code == 0
    assert not RAW_CONTROL.search(out.replace("\r", "")), repr(out)
    assert "\\x1b[31mwords\\x1b[0m" in out
    r = run_cli("get", hostile_store, doc_id)
    assert r.returncode == 0 and r.stdout == content + "\n"


def test_delete_export_round_trip(tmp_path):
    store, copy = str(tmp_path / "s"), str(tmp_path / "copy")
    docs = [{"id": f"k{i}", "content": f"body {i} caf\u00e9 \x1b[31m",
             **({"title": f"T{i}"} if i % 2 else {}),
             **({"metadata": {"n": i, "tags": ["a", "\u00fc"]}} if i % 3 else {})}
            for i in range(30)]
    src = tmp_path / "in.jsonl"
    src.write_text("".join(json.dumps(d) + "\n" for d in docs), encoding="utf-8")
    assert run_cli("index", store, str(src)).returncode == 0
    r = run_cli("delete", store, "k0", "k1", "missing")
    assert r.returncode == 0 and "deleted 2 document(s)" in r.stdout, r.stderr
    survivors = [d for d in docs if d["id"] not in ("k0", "k1")]
    kept = [d for d in survivors if d.get("metadata", {}).get("n", 0) < 25]
    r = run_cli("delete", store, "--filter", '{"n": {"$gte": 25}}')
    assert r.returncode == 0, r.stderr
    assert f"deleted {len(survivors) - len(kept)} document(s)" in r.stdout
    out = run_cli("export", store).stdout
    assert out.isascii()  # nothing raw from the store on a terminal
    assert json_lines(out) == kept
    dump = tmp_path / "dump.jsonl"
    assert run_cli("export", store, str(dump)).returncode == 0
    assert run_cli("index", copy, str(dump)).returncode == 0
    assert json_lines(run_cli("export", copy).stdout) == kept
    # An export never overwrites a file.
    r = run_cli("export", store, str(dump))
    assert r.returncode == 2 and "cannot write" in r.stderr


def test_replace_command(tmp_path):
    store = str(tmp_path / "s")
    src = tmp_path / "in.jsonl"
    src.write_text('{"id": "a", "content": "old text"}\n', encoding="utf-8")
    assert run_cli("index", store, str(src)).returncode == 0
    src.write_text('{"id": "a", "content": "new text", "metadata": {"v": 2}}\n'
                   '{"id": "b", "content": "added"}\n', encoding="utf-8")
    r = run_cli("replace", store, str(src))
    assert r.returncode == 0 and "replaced 2 document(s)" in r.stdout, r.stderr
    assert json_lines(run_cli("export", store).stdout) == [
        {"id": "a", "content": "new text", "metadata": {"v": 2}},
        {"id": "b", "content": "added"}]


@pytest.mark.parametrize("highlight, plain", [
    ("a craft designed for <em>water</em> <em>transportation</em>",
     "a craft designed for water transportation"),
    ("<em>water</em>\n\n  craft&amp;co <em>x</em>", "water craft&co x"),
    ("no  match   here", "no match here"),
])
def test_terminal_snippets_keep_the_spaces_around_matches(highlight, plain):
    from tarnwick_cli.cli import render_snippet
    row = tarnwick.SearchRow("id", 1.0, "", "{}", None, highlight)
    coloured = render_snippet(row, colour=True)
    assert re.sub(r"\x1b\[[0-9;]*m", "", coloured) == plain
    assert render_snippet(row, colour=False) == plain
