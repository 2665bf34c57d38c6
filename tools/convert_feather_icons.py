#!/usr/bin/env python3
"""Writes src/ui/frame/icon_table.cpp: the window's icon table in the program's path language.

The drawings are the Feather icons (MIT licence). Run once with the icons.json of the npm package
feather-icons 4.29.2 (install it in a temporary folder; it is not kept in the repository):

    npm install --prefix /tmp/feather feather-icons@4.29.2
    python3 tools/convert_feather_icons.py \
        /tmp/feather/node_modules/feather-icons/dist/icons.json src/ui/frame/icon_table.cpp

Element mapping: path keeps its own commands; circle -> O cx cy r; ellipse -> E cx cy rx ry;
rectangle with corner radius -> R x y w h r (without one, a closed M/H/V path); line -> M and one
L, H or V; polyline -> M and L; polygon -> M, L and Z. Each segment is written in the shorter of its
absolute and relative forms (the relative one on a tie), and a command letter is left out when it
repeats the one before.

A few ids have no Feather drawing or are drawn by the program in its own proportions; their texts
are kept below as they are (DRAWN). Ids whose drawing the program's documentation quotes are
checked against the conversion (QUOTED) and the script stops when one comes out differently.
"""

import json
import re
import sys

# id -> Feather icon names, drawn on top of each other in this order.
FEATHER = {
    1: ["power"], 4: ["refresh-cw"], 5: ["rotate-ccw"], 6: ["shield"], 8: ["globe"], 9: ["map"],
    10: ["layers"], 11: ["terminal"], 14: ["info"], 15: ["folder"], 16: ["copy"], 17: ["check"],
    18: ["x"], 19: ["trash-2"], 20: ["save"], 21: ["eye"], 23: ["arrow-down"], 24: ["arrow-up"],
    25: ["arrow-right"], 26: ["chevron-right"], 27: ["chevron-down"], 28: ["bookmark"], 29: ["clock"],
    30: ["search"], 31: ["shuffle"], 32: ["monitor"], 33: ["server"], 34: ["zap"], 35: ["lock"],
    36: ["anchor"], 37: ["map-pin"], 38: ["sliders"], 39: ["flag"], 41: ["activity"],
    42: ["database"], 43: ["alert-triangle"], 44: ["alert-circle"], 45: ["x-circle"],
    46: ["check-circle"], 47: ["bell"], 48: ["sun"], 49: ["moon"], 53: ["cloud"], 54: ["link"],
    55: ["file"], 56: ["log-in"], 57: ["inbox"], 58: ["download"], 59: ["plus"], 61: ["filter"],
    62: ["hash"], 65: ["cpu"], 66: ["key"], 67: ["external-link"], 68: ["slash"], 69: ["crosshair"],
    70: ["mail"], 71: ["calendar"], 72: ["tag"], 73: ["file-text"], 75: ["edit-2"],
}

# Drawn by the program in the same line style (no Feather drawing of that thing, or the program's
# own proportions): the shield with a check mark, the bridge, the gauge, the balance scales, the
# ringed stem, the snowflake, the winding road, the circled C, and the rows quoted in the
# documentation that differ from Feather's (play, stop, half-filled circle, four squares, pause).
DRAWN = {
    2: ("M7 4.5l12 7.5-12 7.5z", None),
    3: ("R5 5 14 14 3", None),
    7: ("M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10zM9 12l2 2 4-4", None),
    12: ("M2 10h20M2 16h20M6 10v9M18 10v9M2 5c4 0 6 5 10 5s6-5 10-5", None),
    22: ("M5.64 18.36A9 9 0 1 1 18.36 18.36M12 13l4-5O12 13 1.5", None),
    40: ("M12 3v18M8 21h8M5 7h14M5 7l-3 7a3 3 0 0 0 6 0zM19 7l-3 7a3 3 0 0 0 6 0z", None),
    50: ("O12 12 9", "M12 3a9 9 0 0 1 0 18z"),
    51: ("O12 9 7O12 9 4O12 9 1M12 16v6", None),
    52: ("M12 2v20M3.34 7l17.32 10M3.34 17L20.66 7M9 3l3 3 3-3M9 21l3-3 3 3", None),
    60: ("R3 3 7 7 1.5R14 3 7 7 1.5R14 14 7 7 1.5R3 14 7 7 1.5", None),
    63: ("O6 19 3O18 5 3M9 19h8.5a3.5 3.5 0 0 0 0-7h-11a3.5 3.5 0 0 1 0-7H15", None),
    64: ("R6 4 4 16 1R14 4 4 16 1", None),
    74: ("O12 12 10M15 9.35a4 4 0 1 0 0 5.3", None),
}

# The rows the documentation quotes; each must come out exactly so.
QUOTED = {
    1: "M18.36 6.64a9 9 0 1 1-12.73 0M12 2v10",
    2: "M7 4.5l12 7.5-12 7.5z",
    3: "R5 5 14 14 3",
    14: "O12 12 10M12 16v-4M12 8h.01",
    17: "M20 6L9 17l-5-5",
    42: "E12 5 9 3M21 12c0 1.66-4 3-9 3s-9-1.34-9-3M3 5v14c0 1.66 4 3 9 3s9-1.34 9-3V5",
    50: "O12 12 9",
    58: "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3",
    60: "R3 3 7 7 1.5R14 3 7 7 1.5R14 14 7 7 1.5R3 14 7 7 1.5",
    64: "R6 4 4 16 1R14 4 4 16 1",
}
QUOTED_FILL = {50: "M12 3a9 9 0 0 1 0 18z"}


def num(value):
    """Shortest decimal text: no trailing zeros, no leading zero before the point."""
    text = ("%.4f" % float(value)).rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    if text.startswith("0.") and len(text) > 2:
        text = text[1:]
    elif text.startswith("-0.") and len(text) > 3:
        text = "-" + text[2:]
    return text


def join(numbers):
    """Numbers one after another: a blank between two unless the next begins with a sign."""
    out = ""
    for i, n in enumerate(numbers):
        if i and not n.startswith("-"):
            out += " "
        out += n
    return out


def segments(points, closed):
    """M and the shortest L/H/V form of every further point."""
    x, y = points[0]
    out = "M" + join([num(x), num(y)])
    letter = "M"  # the first segment always names its command
    for (nx, ny) in points[1:]:
        dx, dy = nx - x, ny - y
        options = []  # (letter, numbers)
        if dy == 0:
            options += [("H", [num(nx)]), ("h", [num(dx)])]
        elif dx == 0:
            options += [("V", [num(ny)]), ("v", [num(dy)])]
        else:
            options += [("L", [num(nx), num(ny)]), ("l", [num(dx), num(dy)])]
        best = None
        for candidate_letter, numbers in options:
            text = join(numbers)
            if candidate_letter == letter:
                text = ("" if text.startswith("-") else " ") + text
            else:
                text = candidate_letter + text
            if best is None or len(text) < len(best[1]) or (len(text) == len(best[1]) and candidate_letter.islower()):
                best = (candidate_letter, text)
        letter = best[0]
        out += best[1]
        x, y = nx, ny
    if closed:
        out += "z"
    return out


def point_list(text):
    values = [float(v) for v in re.split(r"[\s,]+", text.strip()) if v]
    return list(zip(values[0::2], values[1::2]))


def convert_element(tag, attrs):
    a = dict(re.findall(r'([\w-]+)="([^"]*)"', attrs))
    if tag == "path":
        d = a["d"]
        bad = set(re.findall(r"[A-Za-z]", d)) - set("MLHVCSQAZmlhvcsqaz")
        if bad:
            raise SystemExit("path with unsupported commands %s: %s" % (bad, d))
        return d
    if tag == "circle":
        return "O" + join([num(a["cx"]), num(a["cy"]), num(a["r"])])
    if tag == "ellipse":
        return "E" + join([num(a["cx"]), num(a["cy"]), num(a["rx"]), num(a["ry"])])
    if tag == "rect":
        x, y, w, h = (float(a[k]) for k in ("x", "y", "width", "height"))
        if "rx" in a:
            return "R" + join([num(x), num(y), num(w), num(h), num(a["rx"])])
        return segments([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], True)
    if tag == "line":
        return segments([(float(a["x1"]), float(a["y1"])), (float(a["x2"]), float(a["y2"]))], False)
    if tag == "polyline":
        return segments(point_list(a["points"]), False)
    if tag == "polygon":
        points = point_list(a["points"])
        if len(points) > 1 and points[0] == points[-1]:
            points = points[:-1]
        return segments(points, True)
    raise SystemExit("unknown element " + tag)


def convert_icon(svg):
    return "".join(convert_element(tag, attrs) for tag, attrs in re.findall(r"<(\w+)([^>]*)>", svg)
                   if not tag.startswith("/"))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    icons = json.load(open(sys.argv[1], encoding="utf-8"))
    rows = {}
    for icon_id, names in FEATHER.items():
        rows[icon_id] = ("".join(convert_icon(icons[name]) for name in names), None)
    rows.update(DRAWN)
    for icon_id, text in QUOTED.items():
        if rows[icon_id][0] != text:
            raise SystemExit("id %d comes out as %r, quoted %r" % (icon_id, rows[icon_id][0], text))
    for icon_id, text in QUOTED_FILL.items():
        if rows[icon_id][1] != text:
            raise SystemExit("id %d fill comes out as %r" % (icon_id, rows[icon_id][1]))
    expected = [i for i in range(1, 76) if i != 13]
    if sorted(rows) != expected:
        raise SystemExit("ids missing or extra: %s" % sorted(set(expected) ^ set(rows)))
    lines = [
        "// Generated by tools/convert_feather_icons.py from the Feather icons (MIT licence,",
        "// feather-icons 4.29.2): the window's icon table in the program's path language. Edit the",
        "// script, not this file. Id 13 (the gear) is computed and has no row.",
        '#include "ui/frame/icons.h"',
        "",
        "namespace corvantis {",
        "",
        "const IconRow kIconRows[kIconRowCount] = {",
    ]
    for icon_id in expected:
        stroke, fill = rows[icon_id]
        lines.append('    {%d, "%s", %s},' % (icon_id, stroke, '"%s"' % fill if fill else "nullptr"))
    lines += ["};", "", "}  // namespace corvantis", ""]
    with open(sys.argv[2], "w", encoding="ascii", newline="\n") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
