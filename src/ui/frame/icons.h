// The window's own icons: line drawings on a 24 x 24 grid (the Feather icons, MIT licence), kept as
// path texts and parsed once into figures that the Canvas draws at any size with either back end.
// An icon is addressed by its id 1 to 75; 0 means no icon. Id 13 (the gear) is computed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

struct IconPoint {
  float x = 0;
  float y = 0;
};

struct IconFigure {
  std::vector<IconPoint> points;  // grid units, in drawing order
  bool closed = false;            // the last point joins the first
};

struct IconPaths {
  std::vector<IconFigure> strokeFigures;  // drawn as lines of the icon's stroke width
  std::vector<IconFigure> fillFigures;    // filled
};

// One row of the icon table: the stroke path and, for a few icons, a fill path (null when absent).
struct IconRow {
  std::int32_t id;
  const char* stroke;
  const char* fill;
};
inline constexpr int kIconRowCount = 74;
inline constexpr int kGearIcon = 13;
// The table (generated from the Feather drawings; see tools/convert_feather_icons.py).
extern const IconRow kIconRows[kIconRowCount];

// Appends the figures of one path text. A text that stops parsing early keeps what was read.
void parseIconPath(const char* text, std::vector<IconFigure>& figures);
// The same stroke drawing with every join a real corner: points that repeat the one before or
// that a line passes straight through are left out, and a line that turns straight back is split
// into two figures at the turn (a closed figure then becomes open). An outline builder that
// derives a join's side from the turn has none to go by at such points: Wine's Direct2D draws a
// spike along the line there. A figure of one point stays as it is.
std::vector<IconFigure> cornerFigures(const std::vector<IconFigure>& figures);
// Builds the whole set: 76 slots indexed by id 0 to 75 (slot 0 empty).
std::vector<IconPaths> buildIconTable();
// The parsed set, built on first use; ids above 75 and below 0 give slot 75.
const IconPaths& iconFigures(int id);

}  // namespace corvantis
