/*
 * Turns icon outlines written as short path text into lists of points, and keeps the finished
 * figures in a table indexed by icon id. The first lookup builds the table: each row's stroke and
 * fill texts go through the reader, which flattens curves into straight pieces and appends figures
 * to the list it is given, and the gear is then computed from angles. The reader carries its pen
 * position, open figure and last command from one command to the next, so commands only make sense
 * in order. A separate pass reduces finished figures to their corners and splits them where a line
 * runs back on itself.
 */
#include "ui/frame/icons.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvantis {

namespace {

constexpr float kPi = 3.1415927f;

float radians(float degrees) { return degrees * kPi / 180.0f; }

bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the path text left to right with the state the language keeps between commands.
class PathReader {
 public:
  PathReader(const char* text, std::vector<IconFigure>& figures) : p_(text), figures_(figures) {}

  void run() {
    while (true) {
      skipSeparators();
      if (*p_ == '\0') break;
      // A number where a letter could stand repeats the last command, so "L1 2 3 4" draws two
      // lines. Text that starts with a number has nothing to repeat and yields no figure.
      if (isLetter(*p_)) {
        command_ = *p_++;
      } else if (command_ == 0) {
        break;
      }
      if (!step()) break;
    }
    // Also reached when a command fails, so everything drawn before the unreadable place is kept.
    finishFigure();
  }

 private:
  void skipSeparators() {
    while (isSeparator(*p_)) ++p_;
  }

  // A number: sign, digits, "." and digits, an exponent with digits; at least one digit.
  bool number(float& value) {
    skipSeparators();
    const char* start = p_;
    const char* q = p_;
    // The scan takes the longest number and needs no separator after it: "10-5" reads as 10 and
    // -5, "1.5.5" as 1.5 and .5.
    if (*q == '+' || *q == '-') ++q;
    bool digits = false;
    while (isDigit(*q)) ++q, digits = true;
    if (*q == '.') {
      ++q;
      while (isDigit(*q)) ++q, digits = true;
    }
    if (!digits) return false;
    if (*q == 'e' || *q == 'E') {
      const char* e = q + 1;
      if (*e == '+' || *e == '-') ++e;
      // An E counts as an exponent only with digits behind it. "3E12" is therefore one number, and
      // an ellipse command right after a number needs a space on one side of the E.
      if (isDigit(*e)) {
        while (isDigit(*e)) ++e;
        q = e;
      }
    }
    // strtof sees only the scanned characters; on the full text it could also accept forms this
    // grammar does not have, such as hexadecimal.
    value = std::strtof(std::string(start, q).c_str(), nullptr);
    p_ = q;
    return true;
  }

  // A flag is exactly one character, so in "0110" an arc reads the flags 0 and 1 and then the
  // number 10.
  bool flag(bool& value) {
    skipSeparators();
    if (*p_ != '0' && *p_ != '1') return false;
    value = *p_++ == '1';
    return true;
  }

  void finishFigure() {
    // Without an open figure there is nothing to hand over, so calling this twice in a row adds no
    // empty figure.
    if (open_) figures_.push_back(std::move(figure_));
    figure_ = IconFigure();
    open_ = false;
  }

  void startFigure(IconPoint at) {
    finishFigure();
    figure_.points.push_back(at);
    open_ = true;
  }

  void lineTo(IconPoint point) {
    // After Z or a whole shape no figure is open; the line then begins a new one at the pen
    // position.
    if (!open_) startFigure(current_);
    figure_.points.push_back(point);
    current_ = point;
  }

  void closedFigure(std::vector<IconPoint> points) {
    // The pending figure goes out first, which keeps the list in the order of the text.
    finishFigure();
    IconFigure figure;
    figure.points = std::move(points);
    figure.closed = true;
    figures_.push_back(std::move(figure));
  }

  void cubic(IconPoint c1, IconPoint c2, IconPoint end) {
    const IconPoint start = current_;
    if (!open_) startFigure(start);
    // Starts at 1 because the start point is already in the figure. At i = 6 the weights are 1/8,
    // 3/8, 3/8, 1/8; at i = 12 t is exactly 1 and the point is the end itself.
    for (int i = 1; i <= 12; ++i) {
      const float t = i / 12.0f;
      const float u = 1 - t;
      figure_.points.push_back({u * u * u * start.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * end.x,
                                u * u * u * start.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * end.y});
    }
    current_ = end;
  }

  void quadratic(IconPoint c, IconPoint end) {
    const IconPoint start = current_;
    if (!open_) startFigure(start);
    for (int i = 1; i <= 10; ++i) {
      const float t = i / 10.0f;
      const float u = 1 - t;
      figure_.points.push_back({u * u * start.x + 2 * u * t * c.x + t * t * end.x,
                                u * u * start.y + 2 * u * t * c.y + t * t * end.y});
    }
    current_ = end;
  }

  // Gets from the two end points to the ellipse's centre and angles, then samples it. The work is
  // done in coordinates turned by the rotation, with the origin halfway between the end points.
  void arc(float rx, float ry, float rotation, bool largeArc, bool sweep, IconPoint end) {
    const IconPoint start = current_;
    if (std::fabs(start.x - end.x) < 1e-6f && std::fabs(start.y - end.y) < 1e-6f) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (rx < 1e-6f || ry < 1e-6f) {
      lineTo(end);
      return;
    }
    const double phi = radians(rotation);
    const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    const double dx = (start.x - end.x) / 2.0, dy = (start.y - end.y) / 2.0;
    const double x1p = cosPhi * dx + sinPhi * dy;
    const double y1p = -sinPhi * dx + cosPhi * dy;
    double rxd = rx, ryd = ry;
    // Above 1 the radii are too small to reach both points and grow just enough. From (0,0) to
    // (10,0) with radius 3, lambda is 25/9, so the radii are multiplied by 5/3 and become 5.
    const double lambda = x1p * x1p / (rxd * rxd) + y1p * y1p / (ryd * ryd);
    if (lambda > 1) {
      rxd *= std::sqrt(lambda);
      ryd *= std::sqrt(lambda);
    }
    const double f = rxd * rxd * y1p * y1p;
    const double g = ryd * ryd * x1p * x1p;
    // The max keeps rounding from putting a tiny negative number under the root when the radii
    // only just reach.
    double c = (f + g > 0) ? std::sqrt(std::max(0.0, (rxd * rxd * ryd * ryd - f - g) / (f + g))) : 0.0;
    // Two ellipses pass through both points; the sign picks the centre that suits the two flags.
    if (largeArc == sweep) c = -c;
    const double cxp = c * rxd * y1p / ryd;
    const double cyp = -c * ryd * x1p / rxd;
    const double centreX = cosPhi * cxp - sinPhi * cyp + (start.x + end.x) / 2.0;
    const double centreY = sinPhi * cxp + cosPhi * cyp + (start.y + end.y) / 2.0;
    const double ux = (x1p - cxp) / rxd, uy = (y1p - cyp) / ryd;
    const double vx = (-x1p - cxp) / rxd, vy = (-y1p - cyp) / ryd;
    const double theta1 = std::atan2(uy, ux);
    double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    // atan2 gives the shorter way round. A turn of -90 degrees becomes 270 when the sweep flag
    // asks for growing angles, and the next line does the reverse.
    if (sweep && delta < 0) delta += 2 * kPi;
    if (!sweep && delta > 0) delta -= 2 * kPi;
    // No piece spans more than about 11.25 degrees: a half circle gets 16 pieces, and a short arc
    // still gets 4.
    const int n = std::max(4, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 16))));
    if (!open_) startFigure(start);
    for (int i = 1; i <= n; ++i) {
      const double theta = theta1 + i * delta / n;
      figure_.points.push_back(
          {static_cast<float>(rxd * cosPhi * std::cos(theta) - ryd * sinPhi * std::sin(theta) + centreX),
           static_cast<float>(rxd * sinPhi * std::cos(theta) + ryd * cosPhi * std::sin(theta) + centreY)});
    }
    // The computed last point may be off by rounding; the exact end lets the next command join
    // without a gap.
    figure_.points.back() = end;
    current_ = end;
  }

  static std::vector<IconPoint> ellipsePoints(float cx, float cy, float rx, float ry) {
    std::vector<IconPoint> points;
    // One point every 7.5 degrees, starting at the right-hand end. The first is not repeated at
    // the end, as the closed flag makes that join.
    for (int k = 0; k < 48; ++k) {
      const float a = radians(k * 360.0f / 48.0f);
      points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return points;
  }

  // One command with its numbers; false ends the parse.
  bool step() {
    // Clearing bit 0x20 makes an ASCII letter upper case, so both cases share one branch and
    // differ only in the offset bx, by.
    const char upper = static_cast<char>(command_ & ~0x20);
    const bool relative = command_ >= 'a' && command_ <= 'z';
    const float bx = relative ? current_.x : 0.0f;
    const float by = relative ? current_.y : 0.0f;
    float v[7];
    auto read = [&](int count) {
      for (int i = 0; i < count; ++i) {
        if (!number(v[i])) return false;
      }
      return true;
    };
    // Taken before it is overwritten, because S has to know what came before it.
    const char previous = lastCommand_;
    lastCommand_ = upper;
    switch (upper) {
      case 'M':
        if (!read(2)) return false;
        current_ = {bx + v[0], by + v[1]};
        subpathStart_ = current_;
        startFigure(current_);
        command_ = relative ? 'l' : 'L';  // numbers that follow are lines
        return true;
      case 'L':
        if (!read(2)) return false;
        lineTo({bx + v[0], by + v[1]});
        return true;
      case 'H':
        if (!read(1)) return false;
        lineTo({bx + v[0], current_.y});
        return true;
      case 'V':
        if (!read(1)) return false;
        lineTo({current_.x, by + v[0]});
        return true;
      case 'C': {
        if (!read(6)) return false;
        const IconPoint c2{bx + v[2], by + v[3]};
        cubic({bx + v[0], by + v[1]}, c2, {bx + v[4], by + v[5]});
        control_ = c2;
        return true;
      }
      case 'S': {
        if (!read(4)) return false;
        IconPoint c1 = current_;
        // The last control point is mirrored through the pen so the curves join smoothly: pen
        // (10,0) and control (8,3) give (12,-3). After any other command the pen itself serves as
        // the control point.
        if (previous == 'C' || previous == 'S') c1 = {2 * current_.x - control_.x, 2 * current_.y - control_.y};
        const IconPoint c2{bx + v[0], by + v[1]};
        cubic(c1, c2, {bx + v[2], by + v[3]});
        control_ = c2;
        return true;
      }
      case 'Q': {
        if (!read(4)) return false;
        const IconPoint c{bx + v[0], by + v[1]};
        quadratic(c, {bx + v[2], by + v[3]});
        control_ = c;
        return true;
      }
      case 'A': {
        bool large = false, sweep = false;
        // The flags sit between the numbers and are read one character each, so the end point
        // lands in v[3] and v[4].
        if (!read(3) || !flag(large) || !flag(sweep) || !number(v[3]) || !number(v[4])) return false;
        arc(v[0], v[1], v[2], large, sweep, {bx + v[3], by + v[4]});
        return true;
      }
      case 'Z':
        if (open_) figure_.closed = true;
        finishFigure();
        // The pen returns to the point of the last M, and a line that follows starts there.
        current_ = subpathStart_;
        return true;
      // A rounded rectangle: x, y, width, height, radius. Like O and E it takes absolute
      // coordinates in either letter case.
      case 'R': {
        if (!read(5)) return false;
        const float x = v[0], y = v[1], w = v[2], h = v[3];
        // A radius over half the shorter side would make the corners overlap; 10 by 4 with radius
        // 3 uses 2.
        const float r = std::min(v[4], std::min(w, h) / 2);
        const IconPoint centres[4] = {{x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
        const float starts[4] = {-90, 0, 90, 180};
        std::vector<IconPoint> points;
        for (int corner = 0; corner < 4; ++corner) {
          for (int j = 0; j <= 6; ++j) {
            const float a = radians(starts[corner] + 15.0f * j);
            points.push_back({centres[corner].x + r * std::cos(a), centres[corner].y + r * std::sin(a)});
          }
        }
        closedFigure(std::move(points));
        current_ = {x, y};
        return true;
      }
      case 'O':
        if (!read(3)) return false;
        closedFigure(ellipsePoints(v[0], v[1], v[2], v[2]));
        current_ = {v[0] + v[2], v[1]};
        return true;
      case 'E':
        if (!read(4)) return false;
        closedFigure(ellipsePoints(v[0], v[1], v[2], v[3]));
        current_ = {v[0] + v[2], v[1]};
        return true;
      default:
        return false;
    }
  }

  const char* p_;
  std::vector<IconFigure>& figures_;
  // Holds points only while open_ is true.
  IconFigure figure_;
  bool open_ = false;
  // Kept with its case, since a repeated command must stay relative or absolute.
  char command_ = 0;
  char lastCommand_ = 0;
  IconPoint current_{};
  IconPoint subpathStart_{};
  IconPoint control_{};
};

// The gear: eight teeth around a ring, and the hub.
void addGear(IconPaths& paths) {
  IconFigure teeth;
  teeth.closed = true;
  auto at = [](float degrees, float radius) {
    const float a = radians(degrees);
    return IconPoint{12 + radius * std::cos(a), 12 + radius * std::sin(a)};
  };
  for (int i = 0; i < 8; ++i) {
    const float a = 45.0f * i - 90.0f;
    teeth.points.push_back(at(a - 14, 7.6f));
    teeth.points.push_back(at(a - 8, 10.2f));
    teeth.points.push_back(at(a + 8, 10.2f));
    teeth.points.push_back(at(a + 14, 7.6f));
    // The gap to the next tooth runs from a + 14 to a + 31, 17 degrees in four steps of 4.25.
    // Three points fill it, and the next tooth's first point is the fourth.
    for (int j = 1; j <= 3; ++j) teeth.points.push_back(at(a + 14 + 4.25f * j, 7.6f));
  }
  paths.strokeFigures.push_back(std::move(teeth));
  parseIconPath("O12 12 3", paths.strokeFigures);
}

// How the line turns at `at` between coming from `from` and going on to `to`: 0 a corner,
// 1 straight on, -1 straight back.
int straightTurn(IconPoint from, IconPoint at, IconPoint to) {
  const float ax = at.x - from.x, ay = at.y - from.y;
  const float bx = to.x - at.x, by = to.y - at.y;
  const float cross = ax * by - ay * bx;
  const float lengths = std::sqrt((ax * ax + ay * ay) * (bx * bx + by * by));
  // Cross product over lengths is the sine of the turn, so the tolerance does not depend on size.
  // From (0,0) over (5,0), going on to (9,0) gives 1, to (2,0) gives -1, to (5,3) gives 0.
  if (std::fabs(cross) > 1e-4f * lengths) return 0;
  return ax * bx + ay * by > 0 ? 1 : -1;
}

bool samePoint(IconPoint a, IconPoint b) { return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f; }

// Appends the figure to out with the points along straight runs removed, as one figure or as
// several where the line turns back.
void addCornerFigures(const IconFigure& figure, std::vector<IconFigure>& out) {
  std::vector<IconPoint> points;
  for (const IconPoint& p : figure.points) {
    // Repeated points must go first: a piece of no length has no direction, and straightTurn would
    // report it as a turn back.
    if (points.empty() || !samePoint(points.back(), p)) points.push_back(p);
  }
  bool closed = figure.closed;
  if (closed && points.size() > 1 && samePoint(points.back(), points.front())) points.pop_back();
  if (points.empty()) return;
  if (points.size() < 3) {
    out.push_back({std::move(points), false});
    return;
  }
  const std::size_t n = points.size();
  if (closed) {
    // Start at a corner, so the closing join is one; with none the figure is a line drawn there
    // and back, drawn open through its first point again.
    std::size_t corner = n;
    for (std::size_t i = 0; i < n && corner == n; ++i) {
      if (straightTurn(points[(i + n - 1) % n], points[i], points[(i + 1) % n]) == 0) corner = i;
    }
    if (corner == n) {
      points.push_back(points.front());
      closed = false;
    } else {
      std::rotate(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(corner), points.end());
    }
  }
  // Walk the line (back to the start when closed), keeping corners and splitting at turns back.
  const std::size_t last = points.size() - 1;
  IconFigure current;
  current.points.push_back(points.front());
  for (std::size_t i = 1; i <= last; ++i) {
    const bool interior = i < last || closed;
    const IconPoint next = i < last ? points[i + 1] : points.front();
    // Measured from the last kept point, not the one just before, so slight bends add up over
    // skipped points until one counts as a corner. The last point of an open line is always kept.
    const int turn = interior ? straightTurn(current.points.back(), points[i], next) : 0;
    if (turn == 1) continue;
    current.points.push_back(points[i]);
    if (turn == -1) {
      // Both parts keep the turning point. The closed figure (0,0), (4,0), (4,6), (4,3) turns back
      // at (4,6) and becomes the lines (0,0), (4,0), (4,6) and (4,6), (4,3), (0,0).
      out.push_back(std::move(current));
      current = IconFigure();
      current.points.push_back(points[i]);
      if (closed) {
        // Opened at the turn: the rest runs on to the first point.
        for (std::size_t j = i + 1; j <= last; ++j) current.points.push_back(points[j]);
        current.points.push_back(points.front());
        closed = false;
        std::vector<IconFigure> rest;
        addCornerFigures(current, rest);
        for (IconFigure& f : rest) out.push_back(std::move(f));
        return;
      }
    }
  }
  current.closed = closed;
  out.push_back(std::move(current));
}

}  // namespace

std::vector<IconFigure> cornerFigures(const std::vector<IconFigure>& figures) {
  std::vector<IconFigure> out;
  for (const IconFigure& figure : figures) addCornerFigures(figure, out);
  return out;
}

void parseIconPath(const char* text, std::vector<IconFigure>& figures) {
  // A null text adds nothing. Figures already in the list stay, so several texts can build up one
  // icon.
  if (!text) return;
  PathReader(text, figures).run();
}

std::vector<IconPaths> buildIconTable() {
  std::vector<IconPaths> set(76);
  for (const IconRow& row : kIconRows) {
    // Rows with an id outside the table are skipped, rows sharing an id add to the same icon, and
    // an id without a row keeps an empty entry.
    if (row.id < 0 || row.id > 75) continue;
    parseIconPath(row.stroke, set[row.id].strokeFigures);
    parseIconPath(row.fill, set[row.id].fillFigures);
  }
  addGear(set[kGearIcon]);
  return set;
}

const IconPaths& iconFigures(int id) {
  // Built once, on the first call, and never changed afterwards, so the returned reference stays
  // good until the program's static objects are destroyed.
  static const std::vector<IconPaths> set = buildIconTable();
  // An unknown id, such as -1 or 80, gets the entry of icon 75.
  if (id < 0 || id > 75) id = 75;
  return set[id];
}

}  // namespace corvantis
