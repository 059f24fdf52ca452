"""Independent models shared by the search and retrieval tests.

The corpora these tests generate are words separated by spaces, so a model
tokenizes by splitting (and lowercasing where the vocabulary has capitals);
nothing here calls into the engine.
"""
import json


def levenshtein(a, b):
    """Edit distance in characters, by the textbook dynamic programme."""
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j - 1] + (ca != cb), cur[j - 1] + 1, prev[j] + 1))
        prev = cur
    return prev[-1]


def lowercase_words(text):
    return [w.lower() for w in (text or "").split()]


class LiveCorpus:
    """The live documents: ext id -> (internal id, title tokens, body tokens,
    group). Adding an id that is live keeps the first version, as the store
    does; every add that lands takes the next internal id."""

    def __init__(self, tokens=lowercase_words):
        self.tokens = tokens
        self.docs = {}
        self.next_id = 0

    def add(self, ext, body, title, group):
        if ext in self.docs:
            return
        self.docs[ext] = (self.next_id, self.tokens(title), self.tokens(body), group)
        self.next_id += 1

    def delete(self, ext):
        self.docs.pop(ext, None)

    def copy(self):
        c = self.__class__.__new__(self.__class__)
        c.__dict__.update(self.__dict__)
        c.docs = dict(self.docs)
        return c


def random_text(rng, vocab, n, upper=0.0):
    """n words of `vocab`, a share `upper` of them in capitals."""
    return " ".join(rng.choice(vocab).upper() if upper and rng.random() < upper
                    else rng.choice(vocab) for _ in range(n))


def apply_random_ops(rng, db, corpus, count, fold, *, vocab, groups, ids, body_words,
                     batch_words, batch_size, delete_below, upper=0.1):
    """Adds, batches, deletes and re-adds on `db` and `corpus` alike; now and
    then a new metadata field folds the delta into the base (`fold` is a
    one-element list counting those fields)."""
    for _ in range(count):
        r = rng.random()
        ext = f"d{rng.randrange(ids)}"
        if r < 0.55:
            body = random_text(rng, vocab, rng.randint(0, body_words), upper)
            title = random_text(rng, vocab, rng.randint(0, 3), upper) if rng.random() < 0.6 else None
            group = rng.choice(groups)
            db.add(ext, body, title=title, metadata=json.dumps({"g": group}))
            corpus.add(ext, body, title, group)
        elif r < 0.65:
            batch = [f"d{rng.randrange(ids)}" for _ in range(rng.randint(1, batch_size))]
            bodies = [random_text(rng, vocab, rng.randint(1, batch_words), upper) for _ in batch]
            chosen = [rng.choice(groups) for _ in batch]
            db.add_batch(batch, bodies, metadatas=[json.dumps({"g": g}) for g in chosen])
            for i, b, g in zip(batch, bodies, chosen):
                corpus.add(i, b, None, g)
        elif r < delete_below:
            db.delete(ext)
            corpus.delete(ext)
        else:
            fold[0] += 1
            ext = f"fold{fold[0]}"
            db.add(ext, "", metadata=json.dumps({f"f{fold[0]}": 1, "g": "none"}))
            corpus.add(ext, "", None, "none")


def json_weight(text):
    """The memory weight of a metadata text, from its rule: four per byte, or
    the structure's count (288 per comma, 128 per opening bracket, 256 per
    colon, outside strings) when that is larger."""
    data = text.encode()
    commas = opens = colons = 0
    in_str = esc = False
    for b in data:
        ch = chr(b)
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
            continue
        if ch == '"':
            in_str = True
        elif ch == ",":
            commas += 1
        elif ch in "[{":
            opens += 1
        elif ch == ":":
            colons += 1
    return max(4 * len(data), 288 * commas + 128 * opens + 256 * colons)
