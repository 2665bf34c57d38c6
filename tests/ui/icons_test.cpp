#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "ui/frame/icons.h"

namespace corvantis {
namespace {

std::vector<IconFigure> parse(const char* text) {
  std::vector<IconFigure> figures;
  parseIconPath(text, figures);
  return figures;
}

float cornerRadius(const IconFigure& figure) {
  // The first corner (top right) starts at angle -90: its first point lies r above the corner
  // centre, its last one r to the right of it.
  const IconPoint a = figure.points[0];
  const IconPoint b = figure.points[6];
  return std::fabs(b.y - a.y);
}

TEST(IconPath, LinesAndClosedFigures) {
  const auto figures = parse("M7 4.5l12 7.5-12 7.5z");
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_TRUE(figures[0].closed);
  ASSERT_EQ(figures[0].points.size(), 3u);
  const IconPoint expected[3] = {{7, 4.5f}, {19, 12}, {7, 19.5f}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(figures[0].points[i].x, expected[i].x) << i;
    EXPECT_FLOAT_EQ(figures[0].points[i].y, expected[i].y) << i;
  }
}

TEST(IconPath, RoundedRectanglesClampTheirRadius) {
  struct Case {
    const char* text;
    float radius;
  };
  const Case cases[] = {{"R5 5 14 14 3", 3}, {"R6 4 4 16 1", 1}, {"R0 0 4 10 9", 2}};
  for (const Case& c : cases) {
    const auto figures = parse(c.text);
    ASSERT_EQ(figures.size(), 1u) << c.text;
    EXPECT_TRUE(figures[0].closed);
    EXPECT_EQ(figures[0].points.size(), 28u) << c.text;
    EXPECT_NEAR(cornerRadius(figures[0]), c.radius, 1e-4) << c.text;
  }
}

TEST(IconPath, CirclesAndEllipses) {
  const auto circle = parse("O12 12 10");
  ASSERT_EQ(circle.size(), 1u);
  EXPECT_EQ(circle[0].points.size(), 48u);
  EXPECT_NEAR(circle[0].points[0].x, 22, 1e-4);
  EXPECT_NEAR(circle[0].points[12].y, 22, 1e-4);  // 90 degrees points down
  const auto ellipse = parse("E12 5 9 3");
  ASSERT_EQ(ellipse.size(), 1u);
  EXPECT_NEAR(ellipse[0].points[12].y, 8, 1e-4);
}

TEST(IconPath, ArcsAndTheirDegenerateForms) {
  // The power symbol's arc sweeps about 270 degrees in 24 segments.
  const auto power = parse("M18.36 6.64a9 9 0 1 1-12.73 0");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].points.size(), 25u);
  EXPECT_FLOAT_EQ(power[0].points.back().x, 18.36f - 12.73f);
  EXPECT_FLOAT_EQ(power[0].points.back().y, 6.64f);
  // An arc to its own start adds nothing; a zero radius is a straight line.
  EXPECT_EQ(parse("M5 5A3 3 0 0 1 5 5L6 6")[0].points.size(), 2u);
  const auto straight = parse("M5 5A0 3 0 0 1 9 9");
  ASSERT_EQ(straight[0].points.size(), 2u);
  EXPECT_FLOAT_EQ(straight[0].points[1].x, 9);
}

TEST(IconPath, NumbersAndRepeatedCommands) {
  // A sign starts a new number; an exponent marker without digits is no part of the number.
  auto figures = parse("M1-2L3e1 4");
  ASSERT_EQ(figures[0].points.size(), 2u);
  EXPECT_FLOAT_EQ(figures[0].points[0].y, -2);
  EXPECT_FLOAT_EQ(figures[0].points[1].x, 30);
  figures = parse("M0 0h.5");
  EXPECT_FLOAT_EQ(figures[0].points[1].x, 0.5f);
  // Numbers after M are lines; a relative command repeats relatively.
  figures = parse("M7 10l5 5 5-5");
  ASSERT_EQ(figures[0].points.size(), 3u);
  EXPECT_FLOAT_EQ(figures[0].points[2].x, 17);
  EXPECT_FLOAT_EQ(figures[0].points[2].y, 10);
  figures = parse("M1 1 2 2 3 3");
  EXPECT_EQ(figures[0].points.size(), 3u);
  // A curve flattens into 12 points, a quadratic into 10; an unknown letter ends the parse.
  EXPECT_EQ(parse("M0 0C1 1 2 2 3 3")[0].points.size(), 13u);
  EXPECT_EQ(parse("M0 0Q1 1 2 2")[0].points.size(), 11u);
  figures = parse("M0 0L1 1T5 5L9 9");
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].points.size(), 2u);
}

TEST(IconPath, SmoothCurveMirrorsOnlyAfterACurve) {
  // After C the first control point of S mirrors (2, 0) about (3, 0); after L it is the current point.
  const auto mirrored = parse("M0 0C0 0 2 0 3 0S6 0 6 0");
  const auto plain = parse("M0 0L3 0S6 0 6 0");
  ASSERT_EQ(mirrored[0].points.size(), 25u);
  ASSERT_EQ(plain[0].points.size(), 14u);
  // The first point of the S curve at t = 1/12: with c1 = (4, 0) it lies at 3.269, with (3, 0) at 3.059.
  EXPECT_NEAR(mirrored[0].points[13].x, 3.2692f, 1e-3);
  EXPECT_NEAR(plain[0].points[2].x, 3.0592f, 1e-3);
  EXPECT_FLOAT_EQ(mirrored[0].points.back().x, 6);
}

// Corner figures keep the drawing and leave no join without a turn: repeated points and points
// passed straight through go, a turn straight back splits the line, a closed figure starts at a
// corner.
TEST(IconPath, CornerFiguresHaveOnlyRealCorners) {
  struct Expected {
    std::vector<IconPoint> points;
    bool closed;
  };
  struct Case {
    const char* text;
    std::vector<Expected> figures;
  };
  const Case cases[] = {
      {"M4 6H10H16", {{{{4, 6}, {16, 6}}, false}}},
      {"M10 9H9 8", {{{{10, 9}, {8, 9}}, false}}},
      {"M4 4L4 4L8 4L8 8", {{{{4, 4}, {8, 4}, {8, 8}}, false}}},
      {"M4 12H12H8", {{{{4, 12}, {12, 12}}, false}, {{{12, 12}, {8, 12}}, false}}},
      {"M8 4H12V8H4V4z", {{{{12, 4}, {12, 8}, {4, 8}, {4, 4}}, true}}},
      {"M4 4H8V8H4V4z", {{{{4, 4}, {8, 4}, {8, 8}, {4, 8}}, true}}},
      {"M4 4H12H8V8z", {{{{4, 4}, {12, 4}}, false}, {{{12, 4}, {8, 4}, {8, 8}, {4, 4}}, false}}},
      {"M4 4H12H4z", {{{{4, 4}, {12, 4}}, false}}},
      {"M4 4H8H12z", {{{{4, 4}, {12, 4}}, false}, {{{12, 4}, {4, 4}}, false}}},
      {"M7 7h.01", {{{{7, 7}, {7.01f, 7}}, false}}},
      {"M5 5L5 5", {{{{5, 5}}, false}}},
  };
  for (const Case& c : cases) {
    const std::vector<IconFigure> figures = cornerFigures(parse(c.text));
    ASSERT_EQ(figures.size(), c.figures.size()) << c.text;
    for (std::size_t f = 0; f < figures.size(); ++f) {
      EXPECT_EQ(figures[f].closed, c.figures[f].closed) << c.text << " figure " << f;
      ASSERT_EQ(figures[f].points.size(), c.figures[f].points.size()) << c.text << " figure " << f;
      for (std::size_t i = 0; i < figures[f].points.size(); ++i) {
        EXPECT_NEAR(figures[f].points[i].x, c.figures[f].points[i].x, 1e-4) << c.text << " " << f << "/" << i;
        EXPECT_NEAR(figures[f].points[i].y, c.figures[f].points[i].y, 1e-4) << c.text << " " << f << "/" << i;
      }
    }
  }
  // Curves keep every point: their joins all turn.
  const auto power = parse("M18.36 6.64a9 9 0 1 1-12.73 0");
  const auto kept = cornerFigures(power);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].points.size(), power[0].points.size());
}

TEST(IconTable, HoldsEveryIdWithItsQuotedRows) {
  std::set<int> ids;
  for (const IconRow& row : kIconRows) {
    EXPECT_TRUE(ids.insert(row.id).second) << "id " << row.id << " twice";
    ASSERT_NE(row.stroke, nullptr) << row.id;
    EXPECT_EQ(row.fill == nullptr, row.id != 50) << row.id;
  }
  EXPECT_EQ(ids.size(), 74u);
  EXPECT_EQ(ids.count(kGearIcon), 0u);
  struct Quoted {
    int id;
    const char* stroke;
  };
  const Quoted quoted[] = {
      {1, "M18.36 6.64a9 9 0 1 1-12.73 0M12 2v10"},
      {14, "O12 12 10M12 16v-4M12 8h.01"},
      {17, "M20 6L9 17l-5-5"},
      {42, "E12 5 9 3M21 12c0 1.66-4 3-9 3s-9-1.34-9-3M3 5v14c0 1.66 4 3 9 3s9-1.34 9-3V5"},
      {58, "M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3"},
      {60, "R3 3 7 7 1.5R14 3 7 7 1.5R14 14 7 7 1.5R3 14 7 7 1.5"},
  };
  for (const Quoted& q : quoted) {
    bool found = false;
    for (const IconRow& row : kIconRows) {
      if (row.id == q.id) {
        EXPECT_STREQ(row.stroke, q.stroke);
        found = true;
      }
    }
    EXPECT_TRUE(found) << q.id;
  }
  // Every id draws something; 0 draws nothing.
  EXPECT_TRUE(iconFigures(0).strokeFigures.empty());
  for (int id = 1; id <= 75; ++id) EXPECT_FALSE(iconFigures(id).strokeFigures.empty()) << id;
}

TEST(IconTable, GearAndOutOfRangeIds) {
  const IconPaths& gear = iconFigures(kGearIcon);
  ASSERT_EQ(gear.strokeFigures.size(), 2u);
  EXPECT_EQ(gear.strokeFigures[0].points.size(), 56u);
  EXPECT_TRUE(gear.strokeFigures[0].closed);
  EXPECT_EQ(gear.strokeFigures[1].points.size(), 48u);
  // Tooth 0 points up: its outer points lie 10.2 from the centre above it.
  EXPECT_LT(gear.strokeFigures[0].points[1].y, 12 - 9.5f);
  EXPECT_EQ(&iconFigures(76), &iconFigures(75));
  EXPECT_EQ(&iconFigures(-1), &iconFigures(75));
  EXPECT_EQ(iconFigures(50).fillFigures.size(), 1u);
}

}  // namespace
}  // namespace corvantis
