"""Stores created with a language analyzer, against independent models.

The model analyzes the way the English analyzer is described: lowercase
words, the 33 English stop words dropped (kept as position gaps for phrases),
every other word replaced by its Snowball English stem from a table checked
by hand. The float32 BM25 model is the one of test_search_bm25.py's formula,
fed with those analyzed tokens.
"""
import json
import math
import os
import random

import numpy as np
import pytest

import tarnwick
from search_models import levenshtein

F = np.float32
STEMS = {
    "ship": "ship", "ships": "ship", "shipping": "ship",
    "sail": "sail", "sails": "sail", "sailed": "sail", "sailing": "sail",
    "line": "line", "lines": "line",
    "run": "run", "runs": "run", "running": "run",
    "connect": "connect", "connected": "connect", "connection": "connect",
    "harbor": "harbor", "harbors": "harbor",
    "quick": "quick", "quickly": "quick",
}
STOP = {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into", "is",
        "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then", "there",
        "these", "they", "this", "to", "was", "will", "with"}
VOCAB = sorted(STEMS) + ["the", "of", "and", "in", "to", "is", "The", "Ships"]


def analyzed(text, gaps=False):
    out = []
    for w in (text or "").split():
        w = w.lower()
        if w in STOP:
            if gaps:
                out.append(None)
        else:
            out.append(STEMS[w])
    return out


def distinct(tokens):
    return list(dict.fromkeys(tokens))


def contains_phrase(seq, phrase):
    k = len(phrase)
    return any(all(p is None or p == seq[s + i] for i, p in enumerate(phrase))
               for s in range(len(seq) - k + 1))


class Model:
    """Live documents: ext -> (internal id, title, body) as raw texts."""

    def __init__(self):
        self.docs = {}
        self.next_id = 0

    def add(self, ext, body, title):
        if ext not in self.docs:
            self.docs[ext] = (self.next_id, title, body)
            self.next_id += 1

    def bm25(self, query, limit, match_any=False):
        terms = distinct(analyzed(query))
        live = [(ext, iid, analyzed(t), analyzed(b)) for ext, (iid, t, b) in self.docs.items()]
        n = len(live)
        if not terms or not n:
            return []
        avgdl = max(F(sum(len(t) + len(b) for _, _, t, b in live)) / F(n), F(1))

        def idf(df):
            return F(0) if df == 0 else F(math.log(float(F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5)))))

        w_title = [idf(sum(1 for *_, t, _b in live if x in t)) for x in terms]
        w_body = [idf(sum(1 for *_, b in live if x in b)) for x in terms]
        hits = []
        for ext, iid, title, body in live:
            has = [x in title or x in body for x in terms]
            if not (any(has) if match_any else all(has)):
                continue
            norm = (F(len(title) + len(body) or 1) / avgdl * F(0.75) + F(0.25)) * F(1.2)
            s = F(0)
            for i, x in enumerate(terms):
                for tf, w in ((title.count(x), w_title[i]), (body.count(x), w_body[i])):
                    if tf:
                        s = s + F(tf) * F(2.2) * w / (norm + F(tf))
            hits.append((s, iid, ext))
        hits.sort(key=lambda h: (-h[0], -h[1]))
        return [(ext, float(s)) for s, _, ext in hits[:limit]]

    def plain(self, query, fuzzy, match_any):
        """search() with unit boosts: per distinct query term, 1 for a title
        match and 1 for a body match (a fuzzy match is any analyzed word of
        the field within the distance)."""
        terms = distinct(analyzed(query))
        hits = []
        for ext, (iid, title, body) in self.docs.items():
            fields = [set(analyzed(title)), set(analyzed(body))]
            per_term = [[any(levenshtein(x, w) <= fuzzy for w in f) for f in fields]
                        for x in terms]
            has = [any(m) for m in per_term]
            if not terms or not (any(has) if match_any else all(has)):
                continue
            hits.append((sum(sum(m) for m in per_term), iid, ext))
        hits.sort(key=lambda h: (-h[0], -h[1]))
        return [(ext, float(s)) for s, _, ext in hits]

    def phrase_docs(self, phrase_text):
        phrase = analyzed(phrase_text, gaps=True)
        while phrase and phrase[0] is None:
            phrase.pop(0)
        while phrase and phrase[-1] is None:
            phrase.pop()
        return {ext for ext, (_, t, b) in self.docs.items()
                if contains_phrase(analyzed(t, True), phrase)
                or contains_phrase(analyzed(b, True), phrase)}


def words(rng, n):
    return " ".join(rng.choice(VOCAB) for _ in range(n))


def fill(rng, db, model, count):
    for _ in range(count):
        ext = f"d{rng.randrange(60)}"
        if rng.random() < 0.15 and ext in model.docs:
            db.delete(ext)
            del model.docs[ext]
            continue
        body, title = words(rng, rng.randint(0, 10)), words(rng, rng.randint(0, 3))
        db.add(ext, body, title=title)
        model.add(ext, body, title)


def check_searches(rng, db, model, seed):
    for _ in range(15):
        q = words(rng, rng.randint(1, 3))
        match_any = rng.random() < 0.5
        got = [(r[0], r[1]) for r in db.search_bm25(q, limit=1000, match_any=match_any)]
        assert got == model.bm25(q, 1000, match_any), (seed, q, match_any)
        # The boolean language's bare words, required, rank as BM25 does
        # (where no two analyze alike: a repeated term weighs double there).
        if len(set(analyzed(q))) == len(analyzed(q)):
            got = [(r[0], r[1]) for r in db.search_query(q, limit=1000, default_operator="and")]
            assert got == model.bm25(q, 1000), (seed, q)
        fuzzy = rng.choice([0, 1])
        got = [(r[0], r[1]) for r in db.search(q, limit=1000, fuzzy_dist=fuzzy,
                                               match_any=match_any, page=0, page_size=1000)]
        assert got == model.plain(q, fuzzy, match_any), (seed, q, fuzzy, match_any)
        phrase = words(rng, rng.randint(2, 4))
        if len(analyzed(phrase)) >= 2:  # fewer terms constrain nothing
            want = model.phrase_docs(phrase)
            for search in (db.search_bm25, db.search_query):
                rows = search(f'"{phrase}"', limit=1000)
                assert {r[0] for r in rows} == want, (seed, phrase, search.__name__)


def test_searches_match_models_across_replay_and_vacuum(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, analyzer="english")
    model = Model()
    for _ in range(6):
        fill(rng, db, model, rng.randint(5, 40))
        check_searches(rng, db, model, seed)
    # Replay rebuilds the same terms from the log alone; a checkpoint and a
    # vacuum rebuild them from the stored texts.
    del db
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert db.analyzer() == "english"
    check_searches(rng, db, model, seed)
    db.persist()
    db.vacuum()
    check_searches(rng, db, model, seed)
    fill(rng, db, model, 20)
    check_searches(rng, db, model, seed)


def test_highlight_marks_original_words_and_cjk_runs(store_path):
    db = tarnwick.Tarnwick(store_path, analyzer="english+cjk")
    db.add("1", "The Ships (sailing) of the line. 私の人生哲学です", title="t")
    [row] = db.search_bm25("ship sail", highlight=True)
    assert row[5] == "The <em>Ships</em> (<em>sailing</em>) of the line. 私の人生哲学です"
    [row] = db.search("人生", highlight=True)
    assert row[5] == "The Ships (sailing) of the line. <em>私の人生哲学です</em>"
    assert db.search_query("shipz") == []
    [row] = db.search("shipz", fuzzy_dist=1, highlight=True)
    assert "<em>Ships</em>" in row[5]


@pytest.mark.parametrize("analyzer, doc, found, not_found", [
    ("english", "The ships sailed quickly", ["ship", "SAILING", "quick ships"], ["the", "of"]),
    ("french", "Les chevaux continuaient", ["cheval", "continuait"], ["les"]),
    ("german", "Die Katzen und die Häuser", ["katze", "haus"], ["und", "die"]),
    ("russian", "Книги и газеты", ["книга"], ["и"]),
    ("spanish", "Las chicas cantaban", ["chico", "cantar"], ["las"]),
    ("cjk", "私の人生哲学です", ["人生", "哲学", "生哲"], ["人学"]),
    ("standard", "The ships 人生哲学", ["the", "ships", "人生哲学"], ["ship", "人生"]),
])
def test_languages_stop_words_and_bigrams(store_path, analyzer, doc, found, not_found):
    db = tarnwick.Tarnwick(store_path, analyzer=analyzer)
    db.add("1", doc)
    for q in found:
        assert [r[0] for r in db.search_bm25(q)] == ["1"], q
        assert [r[0] for r in db.search_query(q)] == ["1"], q
    for q in not_found:
        assert db.search_bm25(q) == [] and db.search(q) == [], q


def test_reopen_refusals(tmp_path):
    en = str(tmp_path / "en")
    db = tarnwick.Tarnwick(en, analyzer="english")
    db.add("1", "ships")
    del db
    with pytest.raises(ValueError, match="created with analyzer='english'.*analyzer='french'"):
        tarnwick.Tarnwick(en, analyzer="french")
    with pytest.raises(ValueError, match="analyzer='english:nostop'"):
        tarnwick.Tarnwick(en, analyzer="english:nostop")
    assert tarnwick.Tarnwick(en, analyzer="english").analyzer() == "english"
    assert tarnwick.Tarnwick(en, open_readonly_wal=True).analyzer() == "english"

    # A store made without an analyzer, once it holds a document.
    plain = str(tmp_path / "plain")
    db = tarnwick.Tarnwick(plain)
    db.add("1", "ships")
    del db
    with pytest.raises(ValueError, match="created without an analyzer"):
        tarnwick.Tarnwick(plain, analyzer="english")
    assert tarnwick.Tarnwick(plain, analyzer="standard").analyzer() == "standard"
    assert not os.path.exists(os.path.join(plain, "analyzer.bin"))

    bad = str(tmp_path / "bad")
    with pytest.raises(ValueError, match="unknown analyzer 'klingon'"):
        tarnwick.Tarnwick(bad, analyzer="klingon")
    assert not os.path.exists(bad)
    with pytest.raises(TypeError):
        tarnwick.Tarnwick(bad, analyzer=3)


def test_record_layout(store_path):
    """analyzer.bin decoded by the layout of docs/analyzer.md."""
    tarnwick.Tarnwick(store_path, analyzer="cjk+english")
    import zlib

    data = open(os.path.join(store_path, "analyzer.bin"), "rb").read()
    n = int.from_bytes(data[8:12], "little")
    assert data[:8] == b"TWANLZR1" and len(data) == 12 + n + 4
    assert data[12:12 + n] == b"english+cjk"
    assert int.from_bytes(data[12 + n:], "little") == zlib.crc32(data[:12 + n])


@pytest.mark.parametrize("damage", ["flip", "truncate", "symlink", "unknown"])
def test_damaged_record_refuses_open(tmp_path, damage):
    path = str(tmp_path / "s")
    tarnwick.Tarnwick(path, analyzer="german").add("1", "Katzen")
    rec = os.path.join(path, "analyzer.bin")
    data = bytearray(open(rec, "rb").read())
    os.remove(rec)
    if damage == "flip":
        data[13] ^= 1
        open(rec, "wb").write(data)
    elif damage == "truncate":
        open(rec, "wb").write(data[:-1])
    elif damage == "symlink":
        other = str(tmp_path / "other")
        open(other, "wb").write(data)
        os.symlink(other, rec)
    else:  # a well-formed record naming an analyzer this build lacks
        import zlib
        body = b"TWANLZR1" + (7).to_bytes(4, "little") + b"klingon"
        open(rec, "wb").write(body + zlib.crc32(body).to_bytes(4, "little"))
    with pytest.raises(OSError, match="analyzer.bin"):
        tarnwick.Tarnwick(path)


def test_standard_store_is_unchanged(tmp_path):
    """analyzer='standard' and no option make the same files, byte for byte,
    and neither writes a record."""
    texts = [("a", "The Ships sailed; 人生哲学 v1.2.3", "Title One"), ("b", "ship of the line", None)]
    made = []
    for name, option in (("none", {}), ("standard", {"analyzer": "standard"})):
        path = str(tmp_path / name)
        db = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, **option)
        for ext, body, title in texts:
            db.add(ext, body, title=title)
        assert db.search_bm25("ships") and not db.search_bm25("ship sailed")
        db.persist()
        del db
        made.append(path)
    for f in ("snapshot.bin", "docs.bin", "ids.bin", "titles.bin"):
        assert open(os.path.join(made[0], f), "rb").read() == open(os.path.join(made[1], f), "rb").read()
    assert not any(os.path.exists(os.path.join(p, "analyzer.bin")) for p in made)


def test_cli_index_analyzer_and_stats(tmp_path):
    from test_cli import run_cli

    store, docs = str(tmp_path / "s"), tmp_path / "d.jsonl"
    docs.write_text('{"id": "1", "content": "The ships sailed"}\n')
    assert run_cli("index", store, str(docs), "--analyzer", "english").returncode == 0
    assert json.loads(run_cli("stats", store, "--json").stdout)["analyzer"] == "english"
    assert "analyzer   english" in run_cli("stats", store).stdout
    assert '"1"' in run_cli("search", store, "sailing", "--json").stdout
    r = run_cli("index", store, str(docs), "--analyzer", "french")
    assert r.returncode == 2 and "created with analyzer='english'" in r.stderr


def test_readonly_handle_refuses_an_analyzer_recorded_after_it_opened(store_path):
    tarnwick.Tarnwick(store_path)  # an empty store without a record
    ro = tarnwick.Tarnwick(store_path, open_readonly_wal=True)
    assert ro.analyzer() == "standard"
    db = tarnwick.Tarnwick(store_path, analyzer="english", wal_sync_interval_ms=0)
    db.add("1", "ships")
    with pytest.raises(tarnwick.TransientStateError, match="analyzer='english'"):
        ro.refresh_readonly()
    assert tarnwick.Tarnwick(store_path, open_readonly_wal=True).search_bm25("ship")
