// The HTML report's page around its data: style, layout and the script that draws the chart,
// the legend, the flame graph and the table from the JSON element between the two halves.
// Links at the top reach every part; the flame graph comes before the long table. Script
// errors are written into the page (#script-error), so that a broken page shows it and a
// test can see it.
#pragma once

#include <string_view>

namespace quorbel::report {

// Static markup that the script in the other half fills in by element id, so an id or class
// renamed here must change there too; the 17px height of a flame node likewise goes with the 18px
// per level set there. The error listener is registered ahead of the data and the drawing code, so
// a failure to parse the JSON or to draw still shows on the page. The text stops inside an open
// script element: exactly one JSON value must follow, since the whole content is parsed at once,
// and html_command leaves out both halves when plain JSON is asked for.
inline constexpr std::string_view html_page_head = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorbel-report</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.5em}
#top-nav{position:sticky;top:0;background:#fff;padding:4px 0;border-bottom:1px solid #ddd;z-index:1}
#top-nav a{margin-right:1.5em}
#summary td{padding:0 1em 0 0;vertical-align:top}
#categories td,#categories th{padding:0 1em 0 0;text-align:right}
#categories td:first-child,#categories th:first-child{text-align:left}
.warning{color:#a00;font-weight:bold}
.empty{color:#666;font-style:italic}
#chart-area{display:flex;flex-wrap:wrap;align-items:flex-start;gap:12px}
#chart-svg{border:1px solid #ccc;background:#fff}
#chart-svg text{font-size:11px}
#legend{list-style:none;margin:0;padding:0;max-width:420px;font-size:12px}
#legend li{margin:0 0 3px 0;display:flex;align-items:baseline;gap:6px}
#legend .swatch{flex:none;display:inline-block;width:18px;height:4px}
#legend .swatch.total{height:6px}
#legend .legend-label{font-family:monospace;word-break:break-all}
#legend .legend-stacks{flex:none;color:#666}
table#stacks{border-collapse:collapse}
#stacks th,#stacks td{border-bottom:1px solid #ddd;padding:2px 8px;text-align:right;vertical-align:top}
#stacks th{cursor:pointer;background:#f4f4f4;user-select:none}
#stacks th:last-child{text-align:left}
#stacks td{white-space:nowrap}
#stacks td.frames{white-space:normal;text-align:left;font-family:monospace;font-size:12px}
#stacks td.uncertain{color:#a00}
#stacks td.growing,#stacks td.uncertain{white-space:normal;min-width:12em;text-align:left}
#stacks td.category{text-align:left}
#stacks details.members{margin-top:4px;color:#444}
#stacks .member{margin:4px 0 0 1em}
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
<nav id="top-nav"><a href="#categories-section">By category</a><a href="#chart-section">Live bytes over time</a><a href="#flame-section">Flame graph</a><a href="#stacks-section">Stacks</a></nav>
<table id="summary"></table>
<section id="categories-section">
<h2>Live bytes by category</h2>
<table id="categories"><thead></thead><tbody></tbody></table>
</section>
<section id="chart-section">
<h2>Live bytes over time</h2>
<label><input type="checkbox" id="show-totals" checked> totals</label>
<label><input type="checkbox" id="log-scale"> log scale</label>
<div id="chart-area"><div id="chart"></div><ul id="legend"></ul></div>
</section>
<section id="flame-section">
<h2>Flame graph of live bytes <small>(click to zoom)</small></h2>
<div id="flame"></div>
</section>
<section id="stacks-section">
<h2><span id="stacks-heading">Stacks</span> <small>(click a column to sort)</small></h2>
<table id="stacks"><thead></thead><tbody></tbody></table>
</section>
<script id="report-data" type="application/json">)HTML";

// Closes the data element, parses it and draws chart, table and flame graph in turn; data-rendered
// is set last, so it appears only if nothing threw before. Rows arrive ordered by live bytes, so
// the first drawTable marks that column without sorting, unless a hash such as #sort=growth-asc
// asks for another; sortBy reorders data.stacks in place, null counting as lowest and ties going
// by rank. Text is set through textContent, so angle brackets in frame names show literally.
// Linear ticks, for a maximum of 3 MiB: the unit is 1 MiB, niceStep(3, 4) gives 1, and ticks fall
// at 0 to 3 MiB.
inline constexpr std::string_view html_page_tail = R"HTML(</script>
<script>
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var svgNS = 'http://www.w3.org/2000/svg';
  var noSnapshot = 'no snapshot yet';
  function fmt(b) {
    var units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'], m = Math.abs(b), sign = b < 0 ? '-' : '';
    if (m < 1024) return sign + m + ' B';
    var i = -1;
    do { m /= 1024; i++; } while (m >= 1024 && i < units.length - 1);
    return sign + m.toFixed(1) + ' ' + units[i];
  }
  function signed(b) { return (b > 0 ? '+' : '') + fmt(b); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  var grouped = data.group_by !== 'stack';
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
  // Live bytes per category, as summary opens with them.
  (function () {
    var head = document.querySelector('#categories thead'), body = document.querySelector('#categories tbody');
    var since = 'growth since snapshot ' + data.categories_since_snapshot;
    var tr = el('tr');
    ['category', 'live now', since, 'per min'].forEach(function (t) { tr.appendChild(el('th', t)); });
    head.appendChild(tr);
    if (!data.categories.length) {
      var td = el('td', data.times.length ? 'no live bytes' : noSnapshot, 'empty');
      td.colSpan = 4;
      body.appendChild(el('tr')).appendChild(td);
    }
    data.categories.forEach(function (c) {
      var row = el('tr', undefined, 'category-row');
      row.setAttribute('data-category', c.key);
      row.appendChild(el('td', c.key === 'agent' ? c.name + ' (the agent\'s overhead)' : c.name));
      row.appendChild(el('td', fmt(c.live)));
      row.appendChild(el('td', signed(c.growth)));
      row.appendChild(el('td', c.rate === null ? '' : signed(Math.round(c.rate)) + '/min'));
      body.appendChild(row);
    });
  })();
  if (grouped) document.getElementById('stacks-heading').textContent = 'Groups of stacks by ' + data.group_by;

  // A group's member stacks, largest first, as lines of text.
  function memberLines(s) {
    var lines = [];
    s.members.forEach(function (m) {
      lines.push(fmt(m.live) + ' live in ' + plural(m.blocks, 'block', 'blocks') + ', ' + signed(m.growth));
      m.frames.forEach(function (f) { lines.push('    ' + f); });
    });
    if (s.more_stacks) lines.push(plural(s.more_stacks, 'more stack', 'more stacks') + ' with ' + fmt(s.more_live) + ' live');
    return lines;
  }
  function tipText(s) {
    var text = s.frames.join('\n');
    if (s.members.length) text += '\n\n' + s.stacks + ' stacks, the largest:\n' + memberLines(s).join('\n');
    return text;
  }

  // One colour per line: the totals in black and grey, the stacks from a palette without
  // either, so that no stack line can be taken for a total whatever is shown.
  var totalColours = {allocator: '#000000', jni: '#8c8c8c'};
  var stackColours = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2',
                      '#bcbd22', '#17becf', '#393b79'];
  function stackColour(n) {
    return n < stackColours.length ? stackColours[n] : 'hsl(' + Math.round(n * 137.508) % 360 + ',70%,30%)';
  }
  // Steps of 1, 2 or 5 times a power of ten, about `count` of them up to `max`.
  function niceStep(max, count) {
    var raw = max / count, p = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / p;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * p;
  }
  // Byte ticks on whole bytes, in steps that read well in KiB, MiB..., from `low` to `high`.
  // The log scale starts at the power of 1024 under the smallest value above zero and ticks
  // powers of a base small enough for three ticks at least.
  function byteTicks(max, smallest, log) {
    var ticks = [], v;
    if (log) {
      var low = 1;
      while (low * 1024 < smallest) low *= 1024;
      var ratio = max / low, b = ratio >= 1048576 ? 1024 : ratio >= 1024 ? 32 : ratio >= 16 ? 4 : 2;
      for (v = low; v <= max; v *= b) ticks.push(v);
      return {ticks: ticks, low: low, high: Math.max(max, low * 2)};
    }
    var unit = 1;
    while (unit * 1024 <= max) unit *= 1024;
    var step = Math.max(1, niceStep(max / unit, 4) * unit);
    for (v = 0; ticks.length === 0 || ticks[ticks.length - 1] < max; v += step) ticks.push(v);
    return {ticks: ticks, low: 0, high: ticks[ticks.length - 1]};
  }
  // The time axis: the snapshots' clock times (UTC); where a time could not be read,
  // minutes or seconds from the first snapshot, or snapshot numbers when nothing tells.
  function timeAxis() {
    var epochs = data.epochs, n = epochs.length;
    if (epochs.every(function (e) { return e !== null; }) && epochs[n - 1] > epochs[0])
      return {values: epochs, min: epochs[0], max: epochs[n - 1], clock: true};
    var last = data.minutes[data.minutes.length - 1];
    if (!(last > 0))
      return {values: data.minutes.map(function (m, k) { return k + 1; }), min: 1,
              unit: '', prefix: 'snapshot '};
    var seconds = last < 2, scale = seconds ? 60 : 1;
    return {values: data.minutes.map(function (m) { return m * scale; }), min: 0,
            unit: seconds ? ' s' : ' min', prefix: ''};
  }
  // Clock ticks on whole seconds, minutes, hours or days (UTC), three to eight of them
  // within the run; a tick on a new day is dated.
  var clockSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
                    43200, 86400];
  function utc(seconds) { return new Date(seconds * 1000).toISOString(); }
  function clockTicks(axis) {
    var span = axis.max - axis.min, step = 0;
    for (var i = 0; i < clockSteps.length && !step; i++) if (span / clockSteps[i] <= 8) step = clockSteps[i];
    if (!step) step = 86400 * Math.ceil(span / 86400 / 8);
    var ticks = [], day = utc(axis.min).substr(0, 10);
    for (var v = Math.ceil(axis.min / step) * step; v <= axis.max; v += step) {
      var iso = utc(v), text = step >= 86400 ? iso.substr(5, 5) : iso.substr(11, step < 60 ? 8 : 5);
      if (step < 86400 && iso.substr(0, 10) !== day) text = iso.substr(5, 5) + ' ' + text;
      day = iso.substr(0, 10);
      ticks.push({value: v, text: text});
    }
    return ticks;
  }
  function axisCaption(axis) {
    var first = utc(axis.min).substr(0, 10), last = utc(axis.max).substr(0, 10);
    return 'time (UTC), ' + first + (last !== first ? ' to ' + last : '');
  }
  function axisTicks(axis) {
    if (axis.clock) return clockTicks(axis);
    var max = axis.values[axis.values.length - 1], step = niceStep(max - axis.min, 4);
    if (axis.prefix) step = Math.max(1, Math.round(step));
    var digits = step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9), ticks = [];
    for (var k = 0; axis.min + k * step <= max + step * 1e-9; k++) {
      var v = axis.min + k * step;
      ticks.push({value: v, text: axis.prefix + v.toFixed(digits) + axis.unit});
    }
    return ticks;
  }

  function tracingText() {
    var text = '';
    data.summary.forEach(function (pair) { if (pair[0] === 'tracing began') text = pair[1]; });
    return text;
  }

  function chartLines() {
    var lines = [];
    if (document.getElementById('show-totals').checked) {
      lines.push({label: 'total (ALLOCATOR)', values: data.totals.allocator, total: true,
                  colour: totalColours.allocator});
      if (data.totals.jni.some(function (v) { return v !== 0; }))
        lines.push({label: 'total (JNI_ALLOCATOR)', values: data.totals.jni, total: true,
                    colour: totalColours.jni, dash: '6 3'});
    }
    data.series.forEach(function (s, n) {
      lines.push({rank: s.rank, label: s.label, values: s.values, colour: stackColour(n),
                  stacks: s.stacks, tip: tipText(s)});
    });
    return lines;
  }

  function drawLegend(lines) {
    var legend = document.getElementById('legend');
    legend.textContent = '';
    lines.forEach(function (l) {
      var li = el('li', undefined, 'legend-item');
      li.setAttribute('data-colour', l.colour);
      if (l.tip) li.title = l.tip;
      var swatch = el('span', undefined, l.total ? 'swatch total' : 'swatch');
      swatch.style.background = l.colour;
      li.appendChild(swatch);
      if (l.rank) li.appendChild(el('span', '#' + l.rank, 'legend-rank'));
      li.appendChild(el('span', l.label, 'legend-label'));
      if (l.stacks > 1) li.appendChild(el('span', l.stacks + ' stacks', 'legend-stacks'));
      legend.appendChild(li);
    });
  }

  function drawChart() {
    var holder = document.getElementById('chart');
    holder.textContent = '';
    if (!data.times.length) {
      holder.appendChild(el('p', noSnapshot, 'empty'));
      drawLegend([]);
      return;
    }
    var W = 720, H = 340, left = 80, right = 32, top = 12, bottom = 44;
    var box = svg('svg', {id: 'chart-svg', width: W, height: H, viewBox: '0 0 ' + W + ' ' + H});
    holder.appendChild(box);
    var lines = chartLines(), log = document.getElementById('log-scale').checked;
    var max = 1, smallest = Infinity;
    lines.forEach(function (l) {
      l.values.forEach(function (v) { max = Math.max(max, v); if (v > 0) smallest = Math.min(smallest, v); });
    });
    var y = byteTicks(max, smallest, log), ylow = y.low, yhigh = y.high;
    // On the log scale values below the axis's lowest tick sit on the axis.
    function scale(v) { return log ? Math.log(Math.max(v, ylow)) : v; }
    function Y(v) { return top + (H - top - bottom) * (1 - (scale(v) - scale(ylow)) / (scale(yhigh) - scale(ylow))); }
    svg('line', {x1: left, y1: Y(ylow), x2: left, y2: Y(yhigh), stroke: '#888'}, box);
    svg('line', {x1: left, y1: Y(ylow), x2: W - right, y2: Y(ylow), stroke: '#888'}, box);
    y.ticks.forEach(function (v) {
      svg('text', {x: left - 6, y: Y(v) + 4, 'text-anchor': 'end', 'class': 'y-tick'}, box).textContent = fmt(v);
      svg('line', {x1: left - 3, y1: Y(v), x2: left, y2: Y(v), stroke: '#888'}, box);
    });
    var g = {W: W, H: H, left: left, right: right, top: top, bottom: bottom};
    if (data.times.length === 1) drawBars(box, lines, Y, ylow, g);
    else drawLines(box, lines, Y, g);
    drawLegend(lines);
  }

  function drawLines(box, lines, Y, g) {
    var axis = timeAxis(), ticks = axisTicks(axis), last = axis.values[axis.values.length - 1];
    var xlow = axis.min, xhigh = axis.clock ? last : Math.max(last, ticks[ticks.length - 1].value);
    function X(v) { return g.left + (g.W - g.left - g.right) * (v - xlow) / (xhigh - xlow); }
    ticks.forEach(function (t) {
      svg('text', {x: X(t.value), y: g.H - g.bottom + 16, 'text-anchor': 'middle', 'class': 'x-tick'}, box).textContent = t.text;
      svg('line', {x1: X(t.value), y1: g.H - g.bottom, x2: X(t.value), y2: g.H - g.bottom + 3, stroke: '#888'}, box);
    });
    if (axis.clock)
      svg('text', {x: g.left + (g.W - g.left - g.right) / 2, y: g.H - g.bottom + 32, 'text-anchor': 'middle',
                   'class': 'x-caption'}, box).textContent = axisCaption(axis);
    // Snapshots written while a trigger file held tracing back are shaded; tracing began
    // after the last of them, where the figures start.
    var held = data.snapshots_before_tracing;
    if (held > 0 && held < axis.values.length) {
      var x0 = X(axis.values[0]), x1 = X(axis.values[held - 1]);
      svg('rect', {x: x0, y: g.top, width: Math.max(0, x1 - x0), height: g.H - g.bottom - g.top,
                   fill: '#000', 'fill-opacity': 0.06, 'class': 'before-tracing'}, box);
      var mark = svg('line', {x1: x1, y1: g.top, x2: x1, y2: g.H - g.bottom, stroke: '#555',
                              'stroke-dasharray': '4 3', 'class': 'tracing-began'}, box);
      svg('title', {}, mark).textContent = 'tracing began ' + tracingText();
      svg('text', {x: x1 + 4, y: g.top + 12, 'class': 'tracing-began-label'}, box).textContent = 'tracing began';
    }
    lines.forEach(function (l) {
      var points = l.values.map(function (v, k) { return X(axis.values[k]) + ',' + Y(v); }).join(' ');
      var attrs = {points: points, fill: 'none', stroke: l.colour, 'stroke-width': l.total ? 2.5 : 1.5, 'class': 'series'};
      if (l.dash) attrs['stroke-dasharray'] = l.dash;
      svg('title', {}, svg('polyline', attrs, box)).textContent = l.label;
    });
  }

  // A single snapshot has no line to draw: one bar per line, in the line's colour.
  function drawBars(box, lines, Y, ylow, g) {
    var width = g.W - g.left - g.right, slot = width / Math.max(1, lines.length);
    var bar = Math.min(48, slot * 0.7);
    lines.forEach(function (l, n) {
      var v = l.values[0], x = g.left + slot * n + (slot - bar) / 2, y = Y(Math.max(v, ylow));
      var rect = svg('rect', {x: x, y: y, width: bar, height: Math.max(0, Y(ylow) - y), fill: l.colour, 'class': 'bar'}, box);
      svg('title', {}, rect).textContent = l.label + ': ' + fmt(v);
      svg('text', {x: x + bar / 2, y: y - 3, 'text-anchor': 'middle'}, box).textContent = fmt(v);
    });
    svg('text', {x: g.left + width / 2, y: g.H - g.bottom + 16, 'text-anchor': 'middle', 'class': 'x-tick'}, box).textContent =
        'snapshot 1: ' + data.times[0];
  }
  document.getElementById('show-totals').addEventListener('change', drawChart);
  document.getElementById('log-scale').addEventListener('change', drawChart);

  // The growth figure of leaks: the rate over the window in which the group grows, since
  // the clock time where that growth began, after leaks' verdict on it.
  function growingText(v, s) {
    if (!s.growing) return '';
    return (s.verdict ? s.verdict + ': ' : '') + s.growing;
  }
  var columns = [
    {key: 'rank', label: '#', text: String},
    {key: 'type', label: 'type', text: String},
    {key: 'category', label: 'category', text: function (v, s) { return s.category_name; }, cls: 'category'},
    {key: 'live', label: 'live bytes', text: fmt},
    {key: 'blocks', label: 'live blocks', text: String},
    {key: 'growth', label: 'growth', text: signed},
    {key: 'rate', label: 'per min', text: function (v) { return v === null ? '' : signed(Math.round(v)); }},
    {key: 'growing_rate', label: 'growing (as leaks judges it)', text: growingText}
  ];
  if (grouped) columns.push({key: 'stacks', label: 'stacks', text: String});
  columns.push({key: 'frames', label: grouped ? 'frames (innermost first), member stacks' : 'stack (innermost first)', text: null});
  // The frames a group's members share, then its largest members, folded away.
  function framesCell(s) {
    var td = el('td', undefined, 'frames');
    if (!s.frames.length) td.textContent = '(no frames)';
    s.frames.forEach(function (f, i) { if (i) td.appendChild(el('br')); td.appendChild(document.createTextNode(f)); });
    if (!s.members.length) return td;
    var details = el('details', undefined, 'members');
    details.appendChild(el('summary', s.stacks + ' stacks'));
    s.members.forEach(function (m) {
      var div = el('div', undefined, 'member');
      div.appendChild(el('div', fmt(m.live) + ' live in ' + plural(m.blocks, 'block', 'blocks') + ', ' + signed(m.growth)));
      m.frames.forEach(function (f) { div.appendChild(el('div', f)); });
      details.appendChild(div);
    });
    if (s.more_stacks)
      details.appendChild(el('div', plural(s.more_stacks, 'more stack', 'more stacks') + ' with ' + fmt(s.more_live) + ' live', 'member'));
    td.appendChild(details);
    return td;
  }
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
    if (!data.stacks.length) {
      var td = el('td', data.times.length ? 'no stack holds live bytes' : noSnapshot, 'empty');
      td.colSpan = columns.length;
      td.style.textAlign = 'left';
      body.appendChild(el('tr')).appendChild(td);
    }
    data.stacks.forEach(function (s) {
      var row = el('tr', undefined, 'stack-row');
      columns.forEach(function (c) {
        if (!c.text) {
          row.appendChild(framesCell(s));
        } else if (c.key === 'growing_rate') {
          var text = c.text(s[c.key], s), uncertain = s.grew_with_drops > 0;
          if (uncertain && text.indexOf('uncertain') < 0) text += (text ? ' ' : '') + 'uncertain';
          var cell = el('td', text, uncertain ? 'uncertain' : 'growing');
          if (uncertain)
            cell.title = 'grew in ' + plural(s.grew_with_drops, 'period', 'periods') +
                ' that dropped events: a dropped free looks like growth';
          row.appendChild(cell);
        } else {
          row.appendChild(el('td', c.text(s[c.key], s), c.cls));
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
    if (flameRoot.value > 0) {
      place(flameRoot, 0, 1, 0);
      box.style.height = depth * 18 + 4 + 'px';
    } else {
      box.style.height = 'auto';
      box.appendChild(el('p', data.times.length ? 'no live bytes' : noSnapshot, 'empty'));
    }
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

}  // namespace quorbel::report
