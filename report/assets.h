// The page's inline style sheet and script.
#ifndef REPORT_ASSETS_H_
#define REPORT_ASSETS_H_

namespace report {

// Wide screens get a table and a grid of charts; narrow ones (phones, 412
// px) a card per institution with the figures first and the rest below.
extern const char kPageStyle[];

// The only script: it shows the institution picker under the market chart
// and draws or hides an institution's lines as its box is ticked; it sorts
// the figures' table by a click on a column's head (suspect rows stay
// last) and filters it by kind. Without it the page shows the default
// choice and no picker, and the table best buy first.
extern const char kPageScript[];

}  // namespace report

#endif  // REPORT_ASSETS_H_
