"""Draws docs/concurrency.svg, the picture on docs/concurrency.md.

    python3 docs/draw_concurrency.py

Plain SVG written with the standard library, so the picture can be redrawn
anywhere the project builds. Boxes are components, solid arrows are the write
path, dashed arrows the read paths.
"""
import os
from xml.sax.saxutils import escape

W, H = 980, 640
out = []


def box(x, y, w, h, title, lines=(), fill="#eef3fb", stroke="#3b5b8c", dash=False):
    d = ' stroke-dasharray="6 4"' if dash else ""
    out.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="8" fill="{fill}" '
               f'stroke="{stroke}" stroke-width="1.5"{d}/>')
    out.append(f'<text x="{x + 10}" y="{y + 20}" font-weight="bold">{escape(title)}</text>')
    for i, line in enumerate(lines):
        out.append(f'<text x="{x + 10}" y="{y + 38 + 16 * i}" font-size="12">{escape(line)}</text>')


def arrow(x1, y1, x2, y2, label="", dash=False, colour="#333", lx=None, ly=None):
    d = ' stroke-dasharray="5 4"' if dash else ""
    out.append(f'<line x1="{x1}" y1="{y1}" x2="{x2}" y2="{y2}" stroke="{colour}" '
               f'stroke-width="1.6" marker-end="url(#head)"{d}/>')
    if label:
        lx = (x1 + x2) / 2 + 6 if lx is None else lx
        ly = (y1 + y2) / 2 - 4 if ly is None else ly
        out.append(f'<text x="{lx}" y="{ly}" font-size="11" fill="{colour}">{escape(label)}</text>')


def main():
    # Process A: one writable handle shared by Python threads.
    box(20, 20, 600, 400, "process A: writable handle (Tarnwick)", fill="#fafafa", stroke="#999")
    box(40, 60, 170, 70, "writer thread", ["add / add_batch / delete", "GIL released"])
    box(240, 60, 170, 70, "search threads", ["search / search_bm25 /", "search_query"])
    box(440, 60, 160, 70, "read transaction", ["begin_read(): pins one", "snapshot until close"])
    box(40, 170, 170, 80, "process write guard", ["1 in-process gate (excl.)", "2 flock .proc_lock (excl.)"],
        fill="#fdf0e6", stroke="#b0651c")
    box(40, 290, 170, 110, "CoreIndex", ["writer's index over the", "mapped data files;",
                                         "read-write lock: writes", "exclusive, row text shared"])
    box(260, 200, 200, 120, "published Snapshot", ["atomic pointer, swapped", "after every write:",
                                                   "folded Base + small Delta;", "never changes once",
                                                   "published"], fill="#e9f6ec", stroke="#2f7d45")
    box(480, 200, 120, 120, "older snapshots", ["kept alive by the", "pins that hold them;",
                                                "freed when the", "last pin drops"],
        fill="#f3f3f3", stroke="#888", dash=True)
    arrow(125, 130, 125, 170, "1 lock")
    arrow(125, 250, 125, 290, "3 apply")
    arrow(210, 330, 260, 290, "4 publish", lx=205, ly=350)
    arrow(325, 130, 340, 200, "pin (lock-free)", dash=True, colour="#2f7d45")
    arrow(520, 130, 540, 200, "holds its pin", dash=True, colour="#2f7d45", lx=535)
    arrow(460, 260, 480, 260)

    # Store directory.
    box(20, 460, 600, 160, "store directory", fill="#fffbe6", stroke="#a08a2a")
    box(40, 500, 120, 50, "wal.bin", ["appended, synced"])
    box(175, 500, 130, 50, "data files", ["docs, ids, titles, ..."])
    box(320, 500, 130, 50, "snapshot.bin", ["written by persist"])
    box(465, 500, 140, 50, ".proc_lock", ["flock + marker byte"])
    box(40, 560, 565, 45, "integrity.bin, snapshot.witness, store.id, vacuum.journal",
        ["checkpoint and vacuum bookkeeping"])
    arrow(60, 250, 80, 500, "2 append + sync", lx=-2, ly=470)
    arrow(125, 400, 220, 500, "append records")
    arrow(440, 420, 380, 500, "persist(): checkpoint", lx=395, ly=470)

    # Process B: another process on the same store.
    box(650, 20, 310, 250, "process B: another handle", fill="#fafafa", stroke="#999")
    box(670, 60, 270, 80, "writable handle", ["writes queue on the exclusive flock;",
                                             "each write first takes in what", "others appended to wal.bin"])
    box(670, 160, 270, 90, "read-only handle", ["open_readonly_wal=True: never writes;",
                                               "reads take the flock shared;",
                                               "refresh_readonly() replays the", "new tail of wal.bin"])
    arrow(805, 140, 560, 500, "exclusive flock", dash=True, colour="#b0651c", lx=700, ly=330)
    arrow(700, 250, 110, 500, "tail replay", dash=True, colour="#2f7d45", lx=470, ly=398)

    box(650, 300, 310, 160, "rules", ["one writer at a time per store (flock);",
                                      "readers never wait for the writer: they",
                                      "pin a published snapshot;",
                                      "non_blocking_reads skips the shared flock;",
                                      "vacuum waits for no reader: it reports",
                                      "False while a read transaction is open;",
                                      "after fork() the child opens its own handle"],
        fill="#f6f0fb", stroke="#6b4c8c")

    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'viewBox="0 0 {W} {H}" font-family="DejaVu Sans, Arial, sans-serif" font-size="13">',
           '<defs><marker id="head" markerWidth="10" markerHeight="8" refX="9" refY="4" '
           'orient="auto"><path d="M0,0 L10,4 L0,8 z" fill="#333"/></marker></defs>',
           f'<rect width="{W}" height="{H}" fill="white"/>'] + out + ["</svg>"]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "concurrency.svg")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(svg) + "\n")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
