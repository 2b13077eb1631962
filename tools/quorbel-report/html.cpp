// The html command: one self-contained page (inline style, script and data; nothing
// fetched) with a chart of live bytes over time for the total and the top stacks, a
// sortable table of stacks and a flame graph. The data sits in a JSON script element; the
// script draws from it. Script errors are written into the page (#script-error), so that a
// broken page shows it and a test can see it.
#include <algorithm>
#include <cmath>

#include "commands.h"

namespace quorbel::report {

namespace {

constexpr size_t chart_stacks = 10;
constexpr size_t default_table_rows = 100;
constexpr double flame_min_fraction = 0.001;

constexpr std::string_view page_head = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorbel-report</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.5em}
#summary td{padding:0 1em 0 0;vertical-align:top}
.warning{color:#a00;font-weight:bold}
#chart-svg{border:1px solid #ccc;background:#fff}
#chart-svg text{font-size:11px}
table#stacks{border-collapse:collapse}
#stacks th,#stacks td{border-bottom:1px solid #ddd;padding:2px 8px;text-align:right;vertical-align:top}
#stacks th{cursor:pointer;background:#f4f4f4;user-select:none}
#stacks th:last-child{text-align:left}
#stacks td{white-space:nowrap}
#stacks td.frames{white-space:normal;text-align:left;font-family:monospace;font-size:12px}
#stacks th.sorted-desc::after{content:" \25BC"}#stacks th.sorted-asc::after{content:" \25B2"}
#flame{position:relative;border:1px solid #ccc;overflow:hidden}
.flame-node{position:absolute;height:17px;box-sizing:border-box;border:1px solid #fff;
overflow:hidden;white-space:nowrap;font:11px monospace;padding:1px 3px;cursor:pointer}
#script-error{color:#fff;background:#a00;padding:1em}
</style></head>
<body>
<script>window.addEventListener('error',function(e){var p=document.createElement('pre');
p.id='script-error';p.textContent='script error: '+e.message;document.body.appendChild(p);});
</script>
<h1 id="title"></h1>
<table id="summary"></table>
<h2>Live bytes over time</h2>
<label><input type="checkbox" id="show-totals" checked> totals</label>
<label><input type="checkbox" id="log-scale"> log scale</label>
<div id="chart"></div>
<h2>Stacks <small>(click a column to sort)</small></h2>
<table id="stacks"><thead></thead><tbody></tbody></table>
<h2>Flame graph of live bytes <small>(click to zoom)</small></h2>
<div id="flame"></div>
<script id="report-data" type="application/json">)HTML";

constexpr std::string_view page_tail = R"HTML(</script>
<script>
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var svgNS = 'http://www.w3.org/2000/svg';
  function fmt(b) {
    var units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'], m = Math.abs(b), sign = b < 0 ? '-' : '';
    if (m < 1024) return sign + m + ' B';
    var i = -1;
    do { m /= 1024; i++; } while (m >= 1024 && i < units.length - 1);
    return sign + m.toFixed(1) + ' ' + units[i];
  }
  function signed(b) { return (b > 0 ? '+' : '') + fmt(b); }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function svg(tag, attrs, parent) {
    var e = document.createElementNS(svgNS, tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }

  document.title = data.title;
  document.getElementById('title').textContent = data.title;
  var summary = document.getElementById('summary');
  data.summary.forEach(function (pair) {
    var tr = el('tr');
    tr.appendChild(el('td', pair[0]));
    tr.appendChild(el('td', pair[1]));
    summary.appendChild(tr);
  });
  if (data.warning) summary.parentNode.insertBefore(el('p', data.warning, 'warning'), summary.nextSibling);

  function drawChart() {
    var W = 960, H = 340, left = 80, right = 260, top = 12, bottom = 34;
    var holder = document.getElementById('chart');
    holder.textContent = '';
    var box = svg('svg', {id: 'chart-svg', width: W, height: H, viewBox: '0 0 ' + W + ' ' + H});
    holder.appendChild(box);
    var lines = [];
    if (document.getElementById('show-totals').checked) {
      lines.push({label: 'total (ALLOCATOR)', values: data.totals.allocator, total: true});
      if (data.totals.jni.some(function (v) { return v !== 0; }))
        lines.push({label: 'total (JNI_ALLOCATOR)', values: data.totals.jni, total: true});
    }
    lines = lines.concat(data.series);
    var log = document.getElementById('log-scale').checked;
    // On the log scale values below one byte sit on the axis.
    function scale(v) { return log ? Math.log10(Math.max(v, 1)) : v; }
    var xs = data.minutes, xmax = Math.max(1e-9, xs.length ? xs[xs.length - 1] : 0);
    var ymax = scale(1), ymin = 0;
    lines.forEach(function (l) { l.values.forEach(function (v) { ymax = Math.max(ymax, scale(v)); ymin = Math.min(ymin, scale(v)); }); });
    if (ymax <= ymin) ymax = ymin + 1;
    function X(m) { return left + (W - left - right) * (m / xmax); }
    function Y(v) { return top + (H - top - bottom) * (1 - (scale(v) - ymin) / (ymax - ymin)); }
    function Yraw(s) { return top + (H - top - bottom) * (1 - (s - ymin) / (ymax - ymin)); }
    svg('line', {x1: left, y1: Yraw(ymin), x2: left, y2: Yraw(ymax), stroke: '#888'}, box);
    svg('line', {x1: left, y1: Yraw(ymin), x2: W - right, y2: Yraw(ymin), stroke: '#888'}, box);
    for (var i = 0; i <= 4; i++) {
      var s = ymin + (ymax - ymin) * i / 4, t = svg('text', {x: left - 6, y: Yraw(s) + 4, 'text-anchor': 'end'}, box);
      t.textContent = fmt(Math.round(log ? Math.pow(10, s) : s));
      var m = xmax * i / 4, u = svg('text', {x: X(m), y: H - bottom + 16, 'text-anchor': 'middle'}, box);
      u.textContent = m.toFixed(1) + ' min';
    }
    var colours = ['#222', '#555', '#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b',
                   '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
    lines.forEach(function (l, n) {
      var points = l.values.map(function (v, k) { return X(xs[k]) + ',' + Y(v); }).join(' ');
      var colour = colours[(l.total ? n : n + 2) % colours.length];
      var p = svg('polyline', {points: points, fill: 'none', stroke: colour,
                               'stroke-width': l.total ? 2.5 : 1.5, 'class': 'series'}, box);
      svg('title', {}, p).textContent = l.label;
      var y = top + 14 * n + 8;
      svg('rect', {x: W - right + 10, y: y - 8, width: 10, height: 10, fill: colour}, box);
      var t = svg('text', {x: W - right + 25, y: y + 1, 'class': 'legend'}, box);
      t.textContent = l.label.length > 38 ? l.label.slice(0, 37) + '\u2026' : l.label;
    });
  }
  document.getElementById('show-totals').addEventListener('change', drawChart);
  document.getElementById('log-scale').addEventListener('change', drawChart);

  var columns = [
    {key: 'rank', label: '#', text: String},
    {key: 'type', label: 'type', text: String},
    {key: 'live', label: 'live bytes', text: fmt},
    {key: 'blocks', label: 'live blocks', text: String},
    {key: 'growth', label: 'growth', text: signed},
    {key: 'rate', label: 'per min', text: function (v) { return v === null ? '' : signed(Math.round(v)); }},
    {key: 'steady', label: 'steady growth/min', text: function (v) { return signed(Math.round(v)); }},
    {key: 'frames', label: 'stack (innermost first)', text: null}
  ];
  var sortKey = 'live', sortAsc = false;
  function drawTable() {
    var head = document.querySelector('#stacks thead'), body = document.querySelector('#stacks tbody');
    head.textContent = '';
    body.textContent = '';
    var tr = el('tr');
    columns.forEach(function (c) {
      var th = el('th', c.label);
      th.setAttribute('data-key', c.key);
      if (c.key === sortKey) th.className = sortAsc ? 'sorted-asc' : 'sorted-desc';
      if (c.text) th.addEventListener('click', function () { sortBy(c.key, c.key === sortKey ? !sortAsc : false); });
      tr.appendChild(th);
    });
    head.appendChild(tr);
    data.stacks.forEach(function (s) {
      var row = el('tr', undefined, 'stack-row');
      columns.forEach(function (c) {
        if (!c.text) {
          var td = el('td', undefined, 'frames');
          if (!s.frames.length) td.textContent = '(no frames)';
          s.frames.forEach(function (f, i) { if (i) td.appendChild(el('br')); td.appendChild(document.createTextNode(f)); });
          row.appendChild(td);
        } else {
          row.appendChild(el('td', c.text(s[c.key])));
        }
      });
      body.appendChild(row);
    });
  }
  function sortBy(key, asc) {
    sortKey = key;
    sortAsc = asc;
    data.stacks.sort(function (a, b) {
      var x = a[key], y = b[key];
      if (x === null) x = -Infinity;
      if (y === null) y = -Infinity;
      var r = x < y ? -1 : x > y ? 1 : a.rank - b.rank;
      return asc ? r : -r;
    });
    drawTable();
  }

  var flameRoot = data.flame;
  function drawFlame() {
    var box = document.getElementById('flame');
    box.textContent = '';
    var depth = 0;
    function place(node, x, w, level) {
      depth = Math.max(depth, level + 1);
      var d = el('div', node.name + ' ' + fmt(node.value), 'flame-node');
      d.style.left = (x * 100) + '%';
      d.style.width = (w * 100) + '%';
      d.style.top = (level * 18) + 'px';
      var hue = 20 + (node.name.length * 37) % 40;
      d.style.background = 'hsl(' + hue + ',80%,' + (60 + (level % 3) * 6) + '%)';
      d.title = node.name + '\n' + fmt(node.value);
      d.addEventListener('click', function (e) { e.stopPropagation(); flameRoot = node === flameRoot ? data.flame : node; drawFlame(); });
      box.appendChild(d);
      var at = x;
      node.children.forEach(function (c) {
        var cw = node.value > 0 ? w * c.value / node.value : 0;
        if (cw > 0) place(c, at, cw, level + 1);
        at += cw;
      });
    }
    if (flameRoot.value > 0) place(flameRoot, 0, 1, 0);
    else box.appendChild(el('p', 'no live bytes'));
    box.style.height = Math.max(1, depth) * 18 + 4 + 'px';
  }

  drawChart();
  var wanted = /^#sort=(\w+?)(-asc)?$/.exec(location.hash);
  if (wanted && columns.some(function (c) { return c.key === wanted[1] && c.text; })) sortBy(wanted[1], !!wanted[2]);
  else drawTable();
  drawFlame();
  document.body.setAttribute('data-rendered', 'yes');
})();
</script>
</body></html>
)HTML";

struct RingHealth {
  uint32_t max_pending = 0;
  uint64_t discarded = 0;
};

RingHealth ring_health(const RunInfo& run) {
  RingHealth health;
  for (const SnapshotInfo& s : run.snapshots) {
    health.max_pending = std::max(health.max_pending, s.max_pending);
    health.discarded += s.discarded_events;
  }
  return health;
}

// The page's heading lines as [name, text] pairs, and the warning about dropped events.
void write_page_summary(const RunView& view, Json& json) {
  const RunInfo& run = view.run;
  RingHealth ring = ring_health(run);
  json.field("title", "quorbel-report: run " + std::to_string(run.number) + " of " +
                          std::to_string(view.run_count) + ", " + run.header.file);
  json.key("summary").begin_array();
  auto pair = [&](std::string_view name, const std::string& text) {
    json.begin_array().value(name).value(text).end_array();
  };
  pair("started", run.header.start_text + " (UTC), write period " +
                      std::to_string(run.header.write_period) + " s, stack depth " +
                      std::to_string(run.header.stack_depth));
  if (!run.snapshots.empty()) {
    pair("snapshots", std::to_string(run.snapshots.size()) + ", " +
                          run.snapshots.front().time_text + " to " +
                          run.snapshots.back().time_text + " (" +
                          format_minutes(run.snapshots.back().minutes) + ")");
  }
  pair("ring buffer", "highest MAX_PENDING " + std::to_string(ring.max_pending) + ", " +
                          std::to_string(ring.discarded) + " DISCARDED_EVENTS in total");
  if (!run.snapshots.empty()) {
    const auto& last = run.snapshots.back().totals;
    pair("live", format_bytes(stack_value(CallerType::allocator, last[0])) + " (ALLOCATOR), " +
                     format_bytes(stack_value(CallerType::jni_allocator, last[1])) +
                     " (JNI_ALLOCATOR)");
  }
  for (const std::string& note : run.notes) pair("note", note);
  json.end_array();
  json.key("warning");
  if (ring.discarded > 0)
    json.value(std::to_string(ring.discarded) +
               " events were dropped while the ring buffer was full: the totals are incomplete");
  else
    json.null();
}

// Times, totals and the chart stacks' values per snapshot.
void write_chart_data(const RunView& view, const Options& options, Json& json) {
  const RunInfo& run = view.run;
  json.key("times").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.time_text);
  json.end_array().key("minutes").begin_array();
  for (const SnapshotInfo& s : run.snapshots) json.value(s.minutes);
  json.end_array().key("totals").begin_object();
  for (CallerType type : {CallerType::allocator, CallerType::jni_allocator}) {
    json.key(type == CallerType::allocator ? "allocator" : "jni").begin_array();
    for (const SnapshotInfo& s : run.snapshots)
      json.value(stack_value(type, s.totals[static_cast<size_t>(type)]));
    json.end_array();
  }
  json.end_object();
  json.key("series").begin_array();
  int rank = 0;
  for (uint32_t id : html_chart_stacks(view.model, options)) {
    auto values = view.model.series(id);
    auto frames = view.model.frames(id);
    std::string label = "#" + std::to_string(++rank) + " ";
    label += frames.empty() ? "(no frames)" : view.symbols.view(view.model, frames[0]).symbol;
    json.begin_object().field("label", label).key("values").begin_array();
    for (size_t k = 0; k < run.snapshots.size(); ++k) json.value(k < values.size() ? values[k] : 0);
    json.end_array().end_object();
  }
  json.end_array();
}

// The table's rows: allocating stacks by live bytes, cut to --top.
void write_table_data(const RunView& view, const Options& options, Json& json) {
  std::vector<StackStats> stacks;
  for (const StackStats& s : view.model.stack_stats()) {
    if (!is_allocating(s.type) || !type_wanted(options, s.type, true)) continue;
    if (options.min_bytes && s.value < *options.min_bytes) continue;
    stacks.push_back(s);
  }
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  stacks.resize(std::min(stacks.size(), options.top.value_or(default_table_rows)));
  json.key("stacks").begin_array();
  int rank = 0;
  for (const StackStats& s : stacks) {
    json.begin_object().field("rank", ++rank).field("type", caller_type_name(s.type));
    json.field("live", s.value).field("blocks", live_count(s.now)).field("growth", s.growth);
    json.field("rate", s.growth_per_minute).field("steady", s.steady_growth);
    json.key("frames").begin_array();
    for (const Frame& f : view.model.frames(s.id))
      json.value(frame_text(view.symbols.view(view.model, f)));
    json.end_array().end_object();
  }
  json.end_array();
}

}  // namespace

std::vector<uint32_t> html_chart_stacks(const Model& model, const Options& options) {
  std::vector<StackStats> stacks;
  for (const StackStats& s : model.stack_stats())
    if (is_allocating(s.type) && type_wanted(options, s.type, true) && s.value > 0)
      stacks.push_back(s);
  std::stable_sort(stacks.begin(), stacks.end(),
                   [](const StackStats& a, const StackStats& b) { return a.value > b.value; });
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < stacks.size() && i < chart_stacks; ++i) ids.push_back(stacks[i].id);
  return ids;
}

void html_command(const RunView& view, const Options& options, std::ostream& out) {
  if (!options.json) out << page_head;
  Json json(out);
  json.begin_object();
  write_page_summary(view, json);
  write_chart_data(view, options, json);
  write_table_data(view, options, json);
  // The flame graph always takes in every stack; --top cuts the table only.
  Options flame_options = options;
  flame_options.top.reset();
  json.key("flame");
  write_flame_json(view, flame_options, flame_min_fraction, json);
  json.end_object();
  out << (options.json ? "\n" : page_tail);
}

}  // namespace quorbel::report
