// Text and numbers as the report writes them.
#ifndef REPORT_HTML_H_
#define REPORT_HTML_H_

#include <string>
#include <string_view>

namespace report {

// Appends `text` made safe for HTML and SVG content and for quoted
// attribute values alike: & < > " ' become character references; bytes that
// are not UTF-8, and control characters other than tab, line feed and
// carriage return, become U+FFFD. Everything else (non-Latin text included)
// is kept as it is. Every text from the store reaches the page through this.
void AppendEscaped(std::string* out, std::string_view text);
std::string Escape(std::string_view text);

// Appends `text` with every byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD; nothing else changes.
void AppendValidUtf8(std::string* out, std::string_view text);

// A figure in its shortest form that reads back to the same double, with at
// least two decimals: 58.5 gives "58.50", 58.4537 "58.4537", 60 "60.00".
// Infinities and NaN are written as "-" (the page never plots them).
std::string FormatFigure(double v);

}  // namespace report

#endif  // REPORT_HTML_H_
