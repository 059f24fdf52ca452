"""Draws docs/concurrency.svg, the picture on docs/concurrency.md.

    python3 docs/draw_concurrency.py

Plain SVG written with the standard library, so the picture can be redrawn
anywhere the project builds. Boxes are components, solid arrows are the write
path, dashed arrows the read paths.
"""
import os
from xml.sax.saxutils import escape

W, H = 1000, 640
out = []


def box(x, y, w, h, title, lines=(), fill="#eef3fb", stroke="#3b5b8c", dash=False):
    d = ' stroke-dasharray="6 4"' if dash else ""
    out.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="8" fill="{fill}" '
               f'stroke="{stroke}" stroke-width="1.5"{d}/>')
    out.append(f'<text x="{x + 10}" y="{y + 20}" font-weight="bold">{escape(title)}</text>')
    for i, line in enumerate(lines):
        out.append(f'<text x="{x + 10}" y="{y + 38 + 16 * i}" font-size="12">{escape(line)}</text>')


def arrow(*points, label="", dash=False, colour="#333", at=None):
    """A line through `points` ((x, y) pairs) with a head at the last one;
    the label goes at `at` (default: beside the middle of the first leg)."""
    d = ' stroke-dasharray="5 4"' if dash else ""
    pts = " ".join(f"{x},{y}" for x, y in points)
    out.append(f'<polyline points="{pts}" fill="none" stroke="{colour}" stroke-width="1.6" '
               f'marker-end="url(#head)"{d}/>')
    if label:
        (x1, y1), (x2, y2) = points[0], points[1]
        lx, ly = at if at else ((x1 + x2) / 2 + 6, (y1 + y2) / 2 - 4)
        out.append(f'<text x="{lx}" y="{ly}" font-size="11" fill="{colour}">{escape(label)}</text>')


def main():
    # Process A: one writable handle shared by Python threads.
    box(20, 20, 630, 400, "process A: writable handle (Tarnwick)", fill="#fafafa", stroke="#999")
    box(75, 60, 160, 70, "writer thread", ["add / add_batch / delete", "GIL released"])
    box(265, 60, 170, 70, "search threads", ["search / search_bm25 /", "search_query"])
    box(465, 60, 170, 70, "read transaction", ["begin_read(): pins one", "snapshot until close"])
    box(75, 170, 160, 80, "process write guard", ["1 in-process gate (excl.)",
                                                  "2 flock .proc_lock (excl.)"],
        fill="#fdf0e6", stroke="#b0651c")
    box(75, 290, 160, 110, "CoreIndex", ["the writer's index over", "the mapped data files;",
                                         "writes lock it exclusive,", "row texts shared"])
    box(270, 200, 190, 120, "published Snapshot", ["atomic pointer, swapped", "after every write:",
                                                   "folded Base + small Delta;",
                                                   "never changes once", "published"],
        fill="#e9f6ec", stroke="#2f7d45")
    box(480, 200, 155, 120, "older snapshots", ["kept alive by the pins", "that hold them; freed",
                                                "when the last pin", "drops"],
        fill="#f3f3f3", stroke="#888", dash=True)
    arrow((155, 130), (155, 170), label="1 lock")
    arrow((155, 250), (155, 290), label="3 apply")
    arrow((235, 330), (270, 290), label="4 publish", at=(240, 350))
    arrow((350, 130), (360, 200), label="pin (lock-free)", dash=True, colour="#2f7d45")
    arrow((550, 130), (555, 200), label="holds its pin", dash=True, colour="#2f7d45")
    arrow((460, 260), (480, 260))

    # Store directory.
    box(20, 460, 630, 160, "store directory", fill="#fffbe6", stroke="#a08a2a")
    box(40, 500, 120, 50, "wal.bin", ["appended, synced"])
    box(175, 500, 130, 50, "data files", ["docs, ids, titles, ..."])
    box(320, 500, 130, 50, "snapshot.bin", ["written by persist"])
    box(465, 500, 165, 50, ".proc_lock", ["flock, marker, commit seq"])
    box(40, 560, 590, 45, "integrity.bin, snapshot.witness, store.id, vacuum.journal",
        ["checkpoint and vacuum bookkeeping"])
    arrow((75, 235), (50, 235), (50, 500), label="2 append + sync", at=(56, 436))
    arrow((155, 400), (230, 500), label="3 append records", at=(196, 436))
    arrow((420, 320), (400, 500), label="persist(): checkpoint", at=(408, 436))

    # Process B: another process on the same store.
    box(680, 20, 290, 250, "process B: another handle", fill="#fafafa", stroke="#999")
    box(695, 60, 260, 80, "writable handle", ["writes queue on the exclusive flock;",
                                             "each write and each read first",
                                             "takes in what others committed"])
    box(695, 160, 260, 90, "read-only handle", ["open_readonly_wal=True: never",
                                               "writes; a read whose commit seq",
                                               "moved replays the new tail of",
                                               "wal.bin, taking no lock"])
    arrow((955, 100), (985, 100), (985, 525), (630, 525), label="exclusive flock", dash=True,
          colour="#b0651c", at=(880, 490))
    arrow((695, 230), (665, 230), (665, 448), (110, 448), (110, 500), label="tail replay",
          dash=True, colour="#2f7d45", at=(560, 436))

    box(680, 290, 290, 160, "rules", ["one writer at a time per store (flock);",
                                      "readers never wait for the writer:",
                                      "they pin a published snapshot;",
                                      "each read sees every acknowledged",
                                      "write; vacuum returns False while a",
                                      "read transaction is open; after fork()",
                                      "the child opens its own handle"],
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
