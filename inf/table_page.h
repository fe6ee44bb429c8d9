// Rate table pages for the general reader's tests, in the layout of its
// sample page.
#ifndef INF_TABLE_PAGE_H_
#define INF_TABLE_PAGE_H_

#include <string>
#include <vector>

namespace inf::test {

// A table page with the given rows (cells as HTML).
inline std::string Table(const std::vector<std::string>& rows) {
  std::string html =
      "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Tasas</title></head>"
      "<body><table id=\"Dolar\"><thead><tr><th>Entidad</th><th>Compra</th><th>Venta</th></tr>"
      "</thead><tbody>";
  for (const std::string& r : rows) html += "<tr>" + r + "</tr>";
  return html + "</tbody></table></body></html>";
}

// A row's cells: the name element, then the two figures.
inline std::string Named(const std::string& name, const std::string& compra,
                         const std::string& venta) {
  return "<td><span class=\"nombre\">" + name + "</span></td><td>" + compra + "</td><td>" + venta +
         "</td>";
}

}  // namespace inf::test

#endif  // INF_TABLE_PAGE_H_
