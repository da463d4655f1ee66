#pragma once
// The layouts the panels arrange their items in: cards, gaps, rows, right-to-left areas, centred
// columns, separators, grids and disabled scopes. Lengths are in points.
//
// Supports:
//  - begin/end pairs and scoped forms that take the contents as a callable;
//  - rows inside cards, grids and windows; a right-to-left area that fills the rest of its row.
// Does not:
//  - wrap a row that is too narrow, or nest a row in another row;
//  - settle a row's height in the frame it changes: that takes one more (frame_end asks for it).
#include <string_view>
#include <utility>

#include "platform/gui/style.hpp"

namespace zelvora::gui {

struct Margins {
    float left = 0;
    float right = 0;
    float top = 0;
    float bottom = 0;
};

// A framed area that takes the full width and the height of its contents, its fill drawn
// behind them, without stroke.
void card_begin(Rgb fill, float corner_radius, Margins margins);
void card_end();

// An empty gap in the direction of the current layout, beyond the usual item spacing.
void space(float points);

// Items left to right, centred vertically on the row's height.
void row_begin(std::string_view id);
void row_end();
// Inside a row: the rest of the row, filled from its right edge leftwards.
void right_to_left_begin();
void right_to_left_end();
// Top to bottom, each item centred horizontally.
void centered_begin();
void centered_end();

// A thin line across the width, 6 points high in all (line included).
void horizontal_separator();
// Inside a row: a thin line over the row's height, 6 points wide.
void vertical_separator();

// A grid without stripes; cells are filled row by row with grid_row() and grid_cell().
bool grid_begin(std::string_view id, float column_spacing, float row_spacing, int columns = 2);
void grid_row();
void grid_cell();
void grid_end();  // only after grid_begin returned true

void begin_disabled(bool disabled);
void end_disabled();

// ---- Scoped forms ---------------------------------------------------------------------------

template <class Body>
void card(Rgb fill, float corner_radius, Margins margins, Body&& body) {
    card_begin(fill, corner_radius, margins);
    std::forward<Body>(body)();
    card_end();
}

template <class Body>
void row(std::string_view id, Body&& body) {
    row_begin(id);
    std::forward<Body>(body)();
    row_end();
}

template <class Body>
void right_to_left(Body&& body) {
    right_to_left_begin();
    std::forward<Body>(body)();
    right_to_left_end();
}

}  // namespace zelvora::gui
