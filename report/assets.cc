#include "report/assets.h"

namespace report {

const char kPageStyle[] = R"(
:root { color-scheme: light; --buy: #1f5fa8; --sell: #c2410c; --grid: #e2e4e8; --ink: #1d232b; --muted: #5b6470;
        --ok: #1e7a3c; --bad: #b42318; --late: #9a6700; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1280px; padding: 1rem 1.25rem 2rem; color: var(--ink); background: #fff;
       font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "DejaVu Sans", sans-serif; }
h1 { font-size: 1.5rem; margin: .2rem 0; }
h2 { font-size: 1.15rem; margin: 1.6rem 0 .5rem; }
.window, .note, footer { color: var(--muted); font-size: .9rem; }
.freshness { font-size: .9rem; padding: .4rem .6rem; border-left: 4px solid var(--muted); background: #f5f6f8; }
.freshness.bad { border-color: var(--bad); }
.empty { font-size: 1.2rem; padding: 2rem; text-align: center; border: 1px dashed #b8bec6; border-radius: 6px; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { padding: .35rem .6rem; border-bottom: 1px solid var(--grid); text-align: left; vertical-align: top; }
th { background: #f3f4f6; font-weight: 600; }
td.buy, td.sell, td.spread, th.num { text-align: right; white-space: nowrap; }
td.name { overflow-wrap: anywhere; }
td.best { background: #e7f6ec; font-weight: 700; }
tr.reference td { background: #f7f7fb; }
.badge { display: inline-block; margin-left: .35rem; padding: 0 .35rem; border-radius: 3px; font-size: .75rem;
         font-weight: 600; background: #1e7a3c; color: #fff; white-space: nowrap; }
.badge.ref { background: #4b5563; }
.state { font-weight: 600; }
.ok .state { color: var(--ok); }
.failing .state { color: var(--bad); }
.late .state { color: var(--late); }
.unknown .state { color: var(--muted); }
figure { margin: 0; }
svg { display: block; width: 100%; height: auto; }
svg text { font-size: 11px; fill: var(--muted); }
svg text.context { font-weight: 600; }
.axis line, .axis path { stroke: #9aa1ab; }
.gridline { stroke: var(--grid); }
.line { fill: none; stroke-width: 1.6; stroke-linejoin: round; }
.line.buy { stroke: var(--buy); }
.line.sell { stroke: var(--sell); }
circle.b { fill: var(--buy); }
circle.s { fill: var(--sell); }
rect.span { fill: #000; fill-opacity: 0; }
.band { stroke: none; }
.band.buy { fill: var(--buy); fill-opacity: .13; }
.band.sell { fill: var(--sell); fill-opacity: .13; }
.median { fill: none; stroke-width: 1.2; stroke-dasharray: 2 2; }
.median.buy { stroke: var(--buy); }
.median.sell { stroke: var(--sell); }
.ref { fill: none; stroke: #111827; stroke-width: 1.4; stroke-dasharray: 7 3 1 3; }
.inst { fill: none; stroke-width: 1.9; stroke-linejoin: round; }
.inst.buy { stroke-dasharray: 5 3; }
g.pick.off { display: none; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 380px), 1fr)); gap: 1rem 1.25rem; }
figure.series figcaption { font-weight: 600; margin-bottom: .2rem; overflow-wrap: anywhere; }
figure.series figcaption small, .legend small { font-weight: 400; color: var(--muted); }
ul.legend { list-style: none; padding: 0; margin: .4rem 0 0; display: flex; flex-wrap: wrap; gap: .2rem 1rem;
            font-size: .85rem; }
ul.legend li { display: flex; align-items: center; gap: .3rem; overflow-wrap: anywhere; min-width: 0; }
.swatch { display: inline-block; flex: none; width: 18px; height: 8px; border-radius: 2px; }
.swatch.line { height: 0; border-top: 2px solid; border-radius: 0; }
.swatch.dashed { border-top-style: dashed; }
.swatch.dotted { border-top-style: dotted; color: var(--muted); }
.swatch.ref { color: #111827; }
.swatch.band.buy { background: rgba(31, 95, 168, .25); }
.swatch.band.sell { background: rgba(194, 65, 12, .25); }
ul.picker li.off, ul.picker input { display: none; }
.js ul.picker { max-height: 15rem; overflow-y: auto; border: 1px solid var(--grid); border-radius: 4px; padding: .4rem; }
.js ul.picker li.off { display: flex; color: var(--muted); }
.js ul.picker input { display: inline-block; margin: 0; }
.with-script { display: none; }
time { white-space: nowrap; }
[hidden] { display: none !important; }
section.glance h2 { margin-top: .8rem; }
section.glance dl { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 230px), 1fr));
                    gap: .5rem .8rem; margin: 0; }
section.glance dl div { border: 1px solid var(--grid); border-radius: 6px; padding: .35rem .6rem; }
section.glance dt { font-size: .8rem; color: var(--muted); }
section.glance dd { margin: 0; font-weight: 600; overflow-wrap: anywhere; }
section.glance dd small { font-weight: 400; color: var(--muted); }
section.glance .best-buy, section.glance .best-sell { background: #e7f6ec; }
section.glance .suspects { background: #fdecea; }
.badge.suspect { background: var(--bad); white-space: normal; }
.badge.stale { background: #8a929c; }
tr.suspect td { background: #fdf1ef; }
tr.stale td { color: var(--muted); }
tr.stale td.name a { color: var(--muted); }
td.name a { color: inherit; }
.age { color: var(--muted); font-size: .85em; }
th.sortable { cursor: pointer; user-select: none; }
th.sortable::after { content: " \2195"; color: var(--muted); font-weight: 400; }
th[aria-sort=ascending]::after { content: " \2191"; color: var(--ink); }
th[aria-sort=descending]::after { content: " \2193"; color: var(--ink); }
.filter label { margin-right: .5rem; white-space: nowrap; }
.filter small { display: block; color: var(--muted); }
g.suspect path { stroke: var(--bad); stroke-width: 2; fill: none; }
.js .with-script { display: block; }
@media (max-width: 640px) {
  body { padding: .75rem .75rem 1.5rem; }
  table.cards thead { display: none; }
  table.cards, table.cards tbody, table.cards tr, table.cards td { display: block; }
  table.cards tr { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); column-gap: .6rem;
                   padding: .45rem .2rem; border-bottom: 1px solid var(--grid); }
  table.cards td { border: 0; padding: .05rem 0; text-align: left; white-space: normal; min-width: 0;
                   overflow-wrap: anywhere; }
  table.cards td:first-child { grid-column: 1 / -1; font-weight: 600; }
  table.cards td[data-label]::before { content: attr(data-label); display: block; font-size: .75rem;
                                       font-weight: 400; color: var(--muted); }
  table.latest td.source, table.latest td.changed, table.latest td.checked { font-size: .85rem; }
  table.latest td.changed { grid-column: span 2; }
  table.latest td.checked, table.sources td.last-success { grid-column: 1 / -1; }
  table.latest tr.reference { background: #f7f7fb; }
  table.suspects td.time, table.suspects td.why { grid-column: 1 / -1; }
  .js table.latest thead { display: block; }
  .js table.latest thead tr { display: flex; flex-wrap: wrap; gap: .3rem; padding: .3rem 0; border: 0; }
  .js table.latest thead th { border: 1px solid var(--grid); border-radius: 4px; padding: .1rem .45rem;
                              font-size: .85rem; }
  svg.overview text { font-size: 20px; }
  svg.overview text.alt { display: none; }
}
)";

const char kPageScript[] = R"(
(function () {
  document.documentElement.classList.add('js');
  var boxes = document.querySelectorAll('ul.picker input');
  for (var i = 0; i < boxes.length; i++) {
    boxes[i].addEventListener('change', function (e) {
      var item = e.target.closest('li');
      var key = item.getAttribute('data-key');
      item.classList.toggle('off', !e.target.checked);
      var lines = document.querySelector('g.pick[data-key="' + key + '"]');
      if (lines) lines.classList.toggle('off', !e.target.checked);
    });
  }
  var table = document.querySelector('table.latest');
  var offers = table && table.querySelector('tbody.offers');
  if (!offers) return;
  var heads = table.querySelectorAll('thead th');
  var value = function (tr, i, num) {
    var td = tr.children[i];
    if (!td) return num ? -Infinity : '';
    var v = td.getAttribute('data-sort');
    if (v === null) {
      var d = td.querySelector('data');
      v = d ? d.value : td.textContent;
    }
    return num ? parseFloat(v) : v;
  };
  Array.prototype.forEach.call(heads, function (th, i) {
    var kind = th.getAttribute('data-sort');
    if (!kind) return;
    th.classList.add('sortable');
    th.tabIndex = 0;
    var sort = function () {
      var now = th.getAttribute('aria-sort');
      var down = now ? now === 'ascending' : th.textContent === 'Buy';
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', down ? 'descending' : 'ascending');
      var num = kind === 'num';
      var rows = Array.prototype.slice.call(offers.rows);
      rows.sort(function (a, b) {
        var sa = a.classList.contains('suspect'), sb = b.classList.contains('suspect');
        if (sa !== sb) return sa ? 1 : -1;
        var x = value(a, i, num), y = value(b, i, num);
        var c = num ? x - y : x.localeCompare(y);
        return down ? -c : c;
      });
      rows.forEach(function (r) { offers.appendChild(r); });
    };
    th.addEventListener('click', sort);
    th.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        sort();
      }
    });
  });
  var radios = document.querySelectorAll('.filter input[name=kind]');
  Array.prototype.forEach.call(radios, function (r) {
    r.addEventListener('change', function () {
      Array.prototype.forEach.call(offers.rows, function (tr) {
        tr.hidden = r.value !== '' && tr.getAttribute('data-kind') !== r.value;
      });
    });
  });
})();
)";

}  // namespace report
