#!/usr/bin/python3
"""Makes the land ("earth") and sea ("water") polygons of the included offline region.

Inside the region's box the shorelines come from the GSHHG full level, around it from the high
level (about 200 m, plenty for the zooms at which the camera can see that far out); the two are
joined along the box edge, so land that crosses the edge is one polygon. The surroundings reach
as far as the basemap's tiles do at their lowest zoom, so that no tile the region builder writes
ends in a straight cut.

Each shoreline set is dumped with `gmt coast`, polygonized together with the outline of its area,
and every face is kept as land when `gmt select` reports its inner point as dry (lakes count as
water). Needs Debian's `gmt`, `gmt-gshhg-full` and `python3-shapely`. Same input, same bytes.

    tools/region_coast/make_coast.py [OUTPUT]

OUTPUT defaults to tools/region_builder/data/sharm-coast.geojson.
"""

import json
import os
import subprocess
import sys
import tempfile

from shapely.geometry import LineString, MultiPolygon, Polygon, box, mapping
from shapely.geometry.polygon import orient
from shapely.ops import polygonize, unary_union

# The region's box (the package's bbox): west, south, east, north.
BOX = (33.9, 27.55, 34.7, 28.35)
# The surroundings: the basemap's lowest-zoom tiles around the box, with a margin for the tiles'
# drawing buffer. The region builder checks that its tiles lie inside.
EXTENT = (28.0, 21.8, 41.0, 33.3)
# GSHHG levels 1 (land) to 4 (pond in an island in a lake): lakes become water.
LEVELS = "-A0/1/4"
# Six decimals: about ten centimetres, far below the shorelines' own resolution.
DIGITS = 6


def gmt(*args):
    # In a folder of its own: GMT leaves a history file in its working folder.
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(["gmt", *args], cwd=folder, capture_output=True, text=True, check=True).stdout


def region(area):
    return "-R{}/{}/{}/{}".format(area[0], area[2], area[1], area[3])


def shorelines(area, resolution):
    """The shoreline segments of `area` at one GSHHG resolution, as lines."""
    lines, points = [], []
    for row in gmt("coast", region(area), "-D" + resolution, "-W", "-M", LEVELS).splitlines():
        if row.startswith(">"):
            if len(points) > 1:
                lines.append(LineString(points))
            points = []
        elif row.strip():
            lon, lat = row.split()[:2]
            points.append((round(float(lon), DIGITS), round(float(lat), DIGITS)))
    if len(points) > 1:
        lines.append(LineString(points))
    return lines


def land(area, resolution):
    """The land of `area` at one resolution: the polygonized faces whose inner point is dry."""
    outline = box(*area).exterior
    faces = list(polygonize(unary_union(shorelines(area, resolution) + [outline])))
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as points:
        for index, face in enumerate(faces):
            p = face.representative_point()
            points.write("{:.10f} {:.10f} {}\n".format(p.x, p.y, index))
        name = points.name
    try:
        dry = gmt("select", name, region(area), "-D" + resolution, LEVELS, "-Ns/k")
    finally:
        os.unlink(name)
    kept = {int(float(row.split()[2])) for row in dry.splitlines() if row.strip()}
    return unary_union([faces[i] for i in sorted(kept)])


def polygons(geometry):
    if geometry.is_empty:
        return []
    if isinstance(geometry, Polygon):
        return [geometry]
    if isinstance(geometry, MultiPolygon):
        return list(geometry.geoms)
    return [g for part in geometry.geoms for g in polygons(part)]


def feature(kind, polygon):
    polygon = orient(polygon, 1.0)  # outer rings anticlockwise, holes clockwise
    return {"type": "Feature", "properties": {"kind": kind}, "geometry": mapping(polygon)}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "region_builder", "data",
                                                                  "sharm-coast.geojson")
    inside = land(BOX, "f")
    around = land(EXTENT, "h").difference(box(*BOX))
    earth = unary_union([inside, around])
    water = box(*EXTENT).difference(earth)
    key = lambda p: (p.bounds, p.area)
    features = [feature("earth", p) for p in sorted(polygons(earth), key=key)]
    features += [feature("water", p) for p in sorted(polygons(water), key=key)]
    collection = {
        "type": "FeatureCollection",
        "source": "GSHHG shorelines via GMT 6.4 (gmt-gshhg-full, LGPL-3): full resolution inside the box, "
                  "high resolution around it; levels 1 to 4, lakes as water",
        "bbox": list(EXTENT),
        "box": list(BOX),
        "features": features,
    }

    def rounded(value):
        if isinstance(value, float):
            return round(value, DIGITS)
        if isinstance(value, (list, tuple)):
            return [rounded(v) for v in value]
        if isinstance(value, dict):
            return {k: rounded(v) for k, v in value.items()}
        return value

    with open(output, "w") as out:
        json.dump(rounded(collection), out, separators=(",", ":"))
        out.write("\n")
    print("{}: {} land and {} water polygons".format(output, len(polygons(earth)), len(polygons(water))))


if __name__ == "__main__":
    main()
