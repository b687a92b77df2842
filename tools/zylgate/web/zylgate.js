// zylgate's page: the live table of every line and gate (a short poll of
// /api/v1/gates), trends of one or more numeric gates from the stored
// history, and a write dialog for writable gates. Plain DOM, no framework; the chart library
// is served by zylgate itself.
"use strict";

(function () {
  // One second keeps the table as fresh as the usual poll intervals without
  // holding a connection per browser open on the gateway.
  const POLL_MS = 1000;
  const RETRY_MS = 2000;
  const TREND_REFRESH_MS = 5000;
  // A week's history takes a second or two to reduce on a busy gateway.
  const READ_TIMEOUT_MS = 15000;
  const STRING_MAX = 80;
  const KIND_RANGES = {
    int16: [-32768, 65535],
    int32: [-2147483648, 4294967295],
  };
  const QUALITY_TEXT = {
    good: "good",
    bad: "refused",
    no_answer: "no answer",
    stale: "stale",
    unknown: "not read yet",
  };
  // Beyond this many gates the whole list is too large to fetch every second:
  // the page asks per line, for the lines in view each poll and for the
  // others in turn.
  const MANY_GATES = 500;

  const state = {
    shape: "",           // the lines and gates the page was built for
    gates: new Map(),    // name -> {data, row, cells}
    lines: new Map(),    // name -> {data, section, parts}
    writes: true,
    tokenRequired: false,
    heartbeatMs: 60000,
    token: "",           // kept for this page only, never stored
    serverOffsetMs: 0,   // server clock minus this browser's
    lostSince: 0,        // when the gateway stopped answering (this browser's clock); 0: it answers
    lostWhy: "",
    perLine: true,       // false once the gateway is seen to ignore ?line=
    inView: new Set(),   // names of the lines on screen
    nextLine: 0,         // the line off screen to fetch next
    trend: null,         // {gates, range, span, chart, timer}
    write: null,         // {gate, value, opener}
    modbusAsked: false,  // the Modbus map fetched (or being fetched)
  };

  const $ = (id) => document.getElementById(id);

  function element(tag, attributes, text) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // ---- values by type -----------------------------------------------------

  function hex(value, digits) {
    return "0x" + value.toString(16).toUpperCase().padStart(digits, "0");
  }

  // A gate whose value is the instrument's word scaled (or signed): an
  // engineering value, shown as a number in its unit, without the word's hex.
  function engineering(gate) {
    return gate.scale !== undefined || gate.signed === true;
  }

  function withUnit(gate, text) {
    return gate.unit ? text + " " + gate.unit : text;
  }

  // The instrument's float is single precision: seven digits say all it holds.
  function numberText(gate, value) {
    if (gate.decimals !== undefined) return value.toFixed(gate.decimals);
    return Number.isInteger(value) ? String(value) : String(Number(value.toPrecision(7)));
  }

  // gate: its type, unit, decimals and scaling (what /api/v1/gates gives).
  function formatOne(gate, value) {
    if (value === null || value === undefined) return "—";
    const kind = gate.type;
    if (typeof value === "number" && (kind === "float" || engineering(gate)))
      return withUnit(gate, numberText(gate, value));
    switch (kind) {
      case "int16": return withUnit(gate, String(value)) + " (" + hex(value, 4) + ")";
      case "int32": return withUnit(gate, String(value)) + " (" + hex(value, 8) + ")";
      case "digital": return value ? "1 (on)" : "0 (off)";
      case "string": return "\u201c" + value + "\u201d";
      default: return String(value);
    }
  }

  function formatValue(gate) {
    if (Array.isArray(gate.value)) return "[" + gate.value.map((v) => formatOne(gate, v)).join(", ") + "]";
    return formatOne(gate, gate.value);
  }

  function counted(count, noun) {
    return count + " " + noun + (count === 1 ? "" : "s");
  }

  function formatAge(ms) {
    if (ms < 0) ms = 0;
    if (ms < 10000) return (ms / 1000).toFixed(1) + " s";
    if (ms < 120000) return Math.round(ms / 1000) + " s";
    if (ms < 7200000) return Math.round(ms / 60000) + " min";
    if (ms < 172800000) return Math.round(ms / 3600000) + " h";
    return Math.round(ms / 86400000) + " d";
  }

  function qualityText(gate) {
    const text = QUALITY_TEXT[gate.quality] || gate.quality;
    return gate.result > 0 ? text + " (" + gate.result + ")" : text;
  }

  function chartable(gate) {
    return gate.block === 0 && gate.type !== "string";
  }

  // ---- the table ------------------------------------------------------------

  const COLUMNS = ["Gate", "Address", "Value", "Quality", "Last good", "Latency", "Actions"];

  function buildLine(line) {
    const section = element("section", { class: "line", "aria-labelledby": "line-" + line.name });
    const head = element("div", { class: "line-head" });
    head.append(element("h2", { id: "line-" + line.name }, "Line " + line.name));
    const badge = element("span", { class: "badge" });
    const port = element("span", { class: "port" }, line.port + " · " + line.settings);
    const busy = element("span", { class: "busy" });
    head.append(badge, port, busy);
    const problem = element("p", { class: "problem line-problem" });
    const stations = element("p", { class: "stations" });
    const table = element("table");
    const headRow = element("tr");
    for (const name of COLUMNS) headRow.append(element("th", { scope: "col" }, name));
    table.append(element("thead"), element("tbody"));
    table.tHead.append(headRow);
    const wrap = element("div", { class: "table-wrap" });
    wrap.append(table);
    section.append(head, problem, stations, wrap);
    return { section, parts: { badge, busy, problem, stations, body: table.tBodies[0] } };
  }

  function buildGate(gate) {
    const row = element("tr", { "data-gate": gate.name });
    const cells = {};
    for (const [key, label] of [["name", "Gate"], ["address", "Address"], ["value", "Value"],
                                ["quality", "Quality"], ["age", "Last good"], ["latency", "Latency"],
                                ["actions", "Actions"]]) {
      cells[key] = element(key === "name" ? "th" : "td", { class: key, "data-label": label });
      if (key === "name") cells[key].setAttribute("scope", "row");
      row.append(cells[key]);
    }
    cells.name.textContent = gate.name;
    if (gate.description) {
      row.title = gate.description;
      cells.name.append(element("span", { class: "description" }, gate.description));
    }
    cells.address.textContent = gate.address;
    cells.qualityText = element("span", { class: "quality-text" });
    cells.message = element("span", { class: "message" });
    cells.writeNote = element("span", { class: "message write-note" });
    cells.quality.append(cells.qualityText, cells.message, cells.writeNote);
    if (chartable(gate)) {
      const trend = element("button", { type: "button", "data-trend": gate.name,
                                        "aria-label": "Trend of " + gate.name }, "Trend");
      cells.actions.append(trend);
    }
    cells.write = element("button", { type: "button", "data-write": gate.name,
                                      "aria-label": "Write " + gate.name }, "Write…");
    cells.write.hidden = true;
    cells.actions.append(cells.write);
    return { row, cells };
  }

  function shapeOf(snapshot) {
    return JSON.stringify([snapshot.lines.map((l) => l.name),
                           snapshot.gates.map((g) => [g.name, g.line, g.address, g.type, g.block, g.writable,
                                                      g.description, g.unit])]);
  }

  const lineWatch = "IntersectionObserver" in window ? new IntersectionObserver((changes) => {
    for (const change of changes) {
      const name = change.target.dataset.line;
      if (change.isIntersecting) state.inView.add(name);
      else state.inView.delete(name);
    }
  }) : null;

  function build(snapshot) {
    const main = $("lines");
    main.replaceChildren();
    state.lines.clear();
    state.gates.clear();
    state.inView.clear();
    if (lineWatch) lineWatch.disconnect();
    for (const line of snapshot.lines) {
      const built = buildLine(line);
      state.lines.set(line.name, built);
      main.append(built.section);
      built.section.dataset.line = line.name;
      if (lineWatch) lineWatch.observe(built.section);
      else state.inView.add(line.name);
    }
    for (const gate of snapshot.gates) {
      const built = buildGate(gate);
      state.gates.set(gate.name, built);
      const line = state.lines.get(gate.line);
      if (line) line.parts.body.append(built.row);
    }
    main.setAttribute("aria-busy", "false");
  }

  function renderLine(entry, line) {
    const { badge, busy, problem, stations } = entry.parts;
    const up = line.up && line.thread_alive;
    setText(badge, !line.thread_alive ? "stopped" : line.up ? "up" : "down");
    badge.className = "badge " + (up ? "good" : "bad");
    setText(busy, "busy " + Math.round(line.busy_ratio * 100) + " %");
    setText(problem, up ? "" : line.last_error || "");
    const backedOff = Object.entries(line.stations).filter(([, s]) => s.backoff_s > 0)
      .map(([station, s]) => station + " (probed every " + s.backoff_s + " s)");
    setText(stations, backedOff.length ? "Stations not answering: " + backedOff.join(", ") : "");
  }

  // Why a gate is not good, in plain words; the driver's own account is the
  // tooltip.
  function gateNote(gate, now) {
    if (gate.quality === "stale") {
      const line = state.lines.get(gate.line);
      if (line && line.data && !line.data.up) return "line " + gate.line + " is down; the value is the last one read";
      return "no read for " + formatAge(now - Date.parse(gate.last_poll)) + "; the value is the last one read";
    }
    return gate.quality === "good" ? "" : gate.reason || gate.message;
  }

  function writeNote(gate) {
    const write = gate.last_write;
    if (!write || write.result === 0) return "";
    return "last write (" + new Date(write.time).toLocaleTimeString() + ") failed: " + (write.reason || write.message);
  }

  function renderGate(entry, gate, now) {
    const { row, cells } = entry;
    setText(cells.value, formatValue(gate));
    cells.value.title = gate.raw !== undefined ? "the instrument's value: " + JSON.stringify(gate.raw) : "";
    setText(cells.qualityText, qualityText(gate));
    setText(cells.message, gateNote(gate, now));
    setText(cells.writeNote, writeNote(gate));
    cells.quality.title = gate.message;
    const quality = "q-" + gate.quality;
    if (row.dataset.quality !== gate.quality) {
      row.classList.remove("q-" + row.dataset.quality);
      row.classList.add(quality);
      row.dataset.quality = gate.quality;
    }
    renderAge(entry, now);
    setText(cells.latency, gate.result >= 0 ? gate.latency_ms.toFixed(1) + " ms" : "—");
    cells.write.hidden = !(gate.writable && state.writes);
  }

  function renderAge(entry, now) {
    const gate = entry.data;
    setText(entry.cells.age, gate.last_good ? formatAge(now - Date.parse(gate.last_good)) : "never");
  }

  // The ages go on counting by this browser's clock (set to the gateway's)
  // between polls and while the gateway is unreachable: a value last good
  // ten minutes ago must not look two seconds old.
  function tickAges() {
    const now = Date.now() + state.serverOffsetMs;
    for (const entry of state.gates.values()) if (entry.data) renderAge(entry, now);
    if (state.lostSince)
      setText($("connection"), "zylgate not reachable for " + formatAge(Date.now() - state.lostSince) + ": " +
              state.lostWhy + "; trying again");
  }

  function render(snapshot) {
    const shape = shapeOf(snapshot);
    if (shape !== state.shape) {
      build(snapshot);
      state.shape = shape;
    }
    state.writes = snapshot.writes !== false;
    state.tokenRequired = !!snapshot.token_required;
    if (snapshot.modbus && !state.modbusAsked) {
      state.modbusAsked = true;
      showModbusMap();
    }
    if (snapshot.heartbeat_s > 0) state.heartbeatMs = snapshot.heartbeat_s * 1000;
    setText($("gateway"), "zylgate · " + snapshot.gateway);
    document.title = snapshot.gateway + " · zylgate";
    $("writes-off").hidden = state.writes;
    state.serverOffsetMs = Date.parse(snapshot.time) - Date.now();
    const now = Date.parse(snapshot.time);
    for (const line of snapshot.lines) {
      const entry = state.lines.get(line.name);
      entry.data = line;
      renderLine(entry, line);
    }
    const counts = {};
    for (const gate of snapshot.gates) {
      const entry = state.gates.get(gate.name);
      entry.data = gate;
      renderGate(entry, gate, now);
      counts[gate.quality] = (counts[gate.quality] || 0) + 1;
    }
    // What is wrong anywhere, without scrolling through every line.
    setText($("summary"), snapshot.gates.length + " gates: " +
            Object.entries(counts).map(([quality, n]) => n + " " + (QUALITY_TEXT[quality] || quality)).join(", "));
    if (state.write) renderWriteCurrent();
  }

  // ---- polling --------------------------------------------------------------

  // A gateway that hangs shows as unreachable instead of a table that silently stops.
  async function getJson(url) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), READ_TIMEOUT_MS);
    try {
      const response = await fetch(url, { cache: "no-store", signal: controller.signal });
      const body = await response.json().catch(() => ({}));
      if (!response.ok) throw new Error(body.error || "HTTP " + response.status);
      return body;
    } catch (error) {
      if (error.name === "AbortError") throw new Error("no answer within " + READ_TIMEOUT_MS / 1000 + " s");
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  // The lines on screen, and one of the others in turn, so that the summary
  // and a line scrolled to are never far behind.
  function linesToFetch() {
    const names = [...state.lines.keys()];
    const wanted = names.filter((name) => state.inView.has(name));
    const others = names.filter((name) => !state.inView.has(name));
    if (others.length) wanted.push(others[state.nextLine++ % others.length]);
    return wanted;
  }

  // The whole list; with many gates, the lines to fetch put together with
  // what the page holds of the rest.
  async function fetchSnapshot() {
    if (!state.perLine || state.gates.size <= MANY_GATES) return getJson("api/v1/gates");
    const wanted = linesToFetch();
    let parts;
    try {
      parts = await Promise.all(wanted.map((name) => getJson("api/v1/gates?line=" + encodeURIComponent(name))));
    } catch (error) {
      return getJson("api/v1/gates");  // a line gone with a new configuration: the whole list rebuilds the page
    }
    const gates = new Map([...state.gates].map(([name, entry]) => [name, entry.data]));
    const lines = new Map([...state.lines].map(([name, entry]) => [name, entry.data]));
    for (let i = 0; i < parts.length; ++i) {
      if (parts[i].gates.some((gate) => gate.line !== wanted[i])) {
        state.perLine = false;  // a gateway that ignores ?line= answers with every gate
        return parts[i];
      }
      for (const gate of parts[i].gates) {
        if (!gates.has(gate.name)) return getJson("api/v1/gates");  // a new configuration
        gates.set(gate.name, gate);
      }
      for (const line of parts[i].lines || []) if (lines.has(line.name)) lines.set(line.name, line);
    }
    return Object.assign({}, parts[parts.length - 1] || {}, { lines: [...lines.values()], gates: [...gates.values()] });
  }

  async function poll() {
    if (document.hidden) {
      setTimeout(poll, POLL_MS);
      return;
    }
    let next = POLL_MS;
    const connection = $("connection");
    try {
      render(await fetchSnapshot());
      state.lostSince = 0;
      setText(connection, "live");
      connection.className = "live";
      $("lines").classList.remove("stale");
    } catch (error) {
      if (!state.lostSince) state.lostSince = Date.now();
      state.lostWhy = error.message;
      setText(connection, "zylgate not reachable for " + formatAge(Date.now() - state.lostSince) + ": " +
              error.message + "; trying again");
      connection.className = "lost";
      $("lines").classList.add("stale");  // the values shown are no longer current
      next = RETRY_MS;
    }
    setTimeout(poll, next);
  }

  // ---- trend ----------------------------------------------------------------

  const MINUTE = 60000, HOUR = 3600000, DAY = 86400000;
  // A chart holds two axes: a loop's PV and SP share one, a valve's % the other.
  const MAX_UNITS = 2;
  const MAX_TREND_GATES = 6;
  const COLOURS = ["#1f5fa8", "#c2410c", "#15803d", "#7e22ce", "#b91c1c", "#0f766e"];

  function two(n) {
    return String(n).padStart(2, "0");
  }

  function timeLabel(ms, range) {
    const date = new Date(ms);
    const clock = two(date.getHours()) + ":" + two(date.getMinutes());
    if (range <= 15 * MINUTE) return clock + ":" + two(date.getSeconds());
    if (range <= DAY) return clock;
    return date.toLocaleDateString(undefined, { weekday: "short", day: "numeric" }) + " " + clock;
  }

  // Ticks on round times of the browser's clock: every minute over 5 min, every 10 min over an hour ...
  const TICK_STEPS = [[5 * MINUTE, MINUTE], [15 * MINUTE, 3 * MINUTE], [HOUR, 10 * MINUTE], [8 * HOUR, HOUR],
                      [DAY, 3 * HOUR], [8 * DAY, DAY], [Infinity, 7 * DAY]];

  function timeTicks(axis, range) {
    const step = TICK_STEPS.find(([upTo]) => range <= upTo)[1];
    const zone = new Date(axis.min).getTimezoneOffset() * 60000;
    const ticks = [];
    for (let t = Math.ceil((axis.min - zone) / step) * step + zone; t <= axis.max; t += step) ticks.push({ value: t });
    axis.ticks = ticks;
  }

  // Dots where there are few points, and for a point alone between gaps,
  // which would otherwise draw nothing.
  function pointRadius(context) {
    const data = context.dataset.data;
    const i = context.dataIndex;
    if (data.length < 60) return 2;
    const gap = (j) => j < 0 || j >= data.length || data[j].y === null;
    return !gap(i) && gap(i - 1) && gap(i + 1) ? 2 : 0;
  }

  // The units of the chart's gates in order of first use: the first on the
  // left axis, the second on the right.
  function trendUnits(gates) {
    const units = [];
    for (const gate of gates) if (!units.includes(gate.unit || "")) units.push(gate.unit || "");
    return units;
  }

  function axisOf(units, gate) {
    return units.indexOf(gate.unit || "") === 0 ? "y" : "y2";
  }

  function makeChart(canvas, trend) {
    const units = trendUnits(trend.gates);
    const datasets = trend.gates.map((gate, i) => ({
      label: gate.name + (gate.unit ? " (" + gate.unit + ")" : ""), data: [], yAxisID: axisOf(units, gate),
      borderColor: COLOURS[i % COLOURS.length], backgroundColor: COLOURS[i % COLOURS.length], borderWidth: 1.5,
      pointRadius: pointRadius, pointHitRadius: 4, spanGaps: false,
      stepped: gate.type !== "float" && !engineering(gate) ? "before" : false,
    }));
    const axis = (unit, position, gate) => ({
      type: "linear", position, display: true,
      title: { display: unit !== "", text: unit },
      ticks: gate.type === "digital" ? { stepSize: 1 } : {},
      grid: { drawOnChartArea: position === "left" },
    });
    const scales = {
      x: { type: "linear", afterBuildTicks: (a) => timeTicks(a, trend.to - trend.from),
           ticks: { maxRotation: 0, autoSkipPadding: 12, callback: (value) => timeLabel(value, trend.to - trend.from) } },
      y: axis(units[0], "left", trend.gates[0]),
    };
    if (units.length > 1) scales.y2 = axis(units[1], "right", trend.gates.find((g) => axisOf(units, g) === "y2"));
    return new Chart(canvas, {
      type: "line",
      data: { datasets },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        maintainAspectRatio: false,
        interaction: { mode: "nearest", axis: "x", intersect: false },
        plugins: {
          legend: { display: trend.gates.length > 1 },
          tooltip: { callbacks: {
            title: (items) => items.length ? new Date(items[0].parsed.x).toLocaleString() : "",
            label: (item) => trend.gates[item.datasetIndex].name + ": " +
                             formatOne(trend.gates[item.datasetIndex], item.parsed.y),
          } },
        },
        scales,
      },
    });
  }

  // The window shown: the last `range` up to now, or a chosen span.
  function trendWindow(trend) {
    if (trend.span) return trend.span;
    const to = Date.now() + state.serverOffsetMs;
    return { from: to - trend.range, to };
  }

  async function loadTrend() {
    const trend = state.trend;
    if (!trend) return;
    clearTimeout(trend.timer);
    // Only the answer to the latest request is drawn: a range chosen while an
    // earlier one loads wins.
    const request = ++trend.requests;
    const { from, to } = trendWindow(trend);
    trend.from = from;
    trend.to = to;
    const canvas = $("trend-chart");
    // About two points per pixel: each of the server's buckets gives its lowest and highest value.
    const points = Math.max(100, Math.min(4000, Math.round(canvas.clientWidth || 800)));
    const url = (gate) => "api/v1/gates/" + encodeURIComponent(gate.name) + "/history?from=" + Math.round(from) +
                          "&to=" + Math.round(to) + "&points=" + points;
    const note = $("trend-note");
    let bucketMs = 0;
    try {
      const histories = await Promise.all(trend.gates.map((gate) => getJson(url(gate))));
      if (state.trend !== trend || trend.requests !== request) return;
      const notes = [];
      histories.forEach((history, i) => {
        const data = trendPoints(history);
        bucketMs = Math.max(bucketMs, history.bucket_ms || 0);
        trend.chart.data.datasets[i].data = data;
        const good = data.filter((p) => p.y !== null).length;
        const failed = history.samples.filter((s) => s.result !== 0).length;
        notes.push((trend.gates.length > 1 ? trend.gates[i].name + ": " : "") +
                   (data.length === 0 ? "no samples stored in this range"
                     : counted(good, "point") + (failed ? ", " + counted(failed, "failed read") + " (gaps)" : "")));
      });
      trend.bucketMs = bucketMs;
      trend.chart.options.scales.x.min = from;
      trend.chart.options.scales.x.max = to;
      trend.chart.update();
      setText(note, notes.join("; ") + (bucketMs > 1000 ? "; lowest and highest per " + formatAge(bucketMs) : ""));
    } catch (error) {
      if (state.trend !== trend || trend.requests !== request) return;
      setText(note, "The history cannot be read: " + error.message);
    }
    // A chosen span in the past does not change. A live one no sooner than a
    // bucket fills: a week's chart changes little in 5 s and costs a scan of the week.
    if (!trend.span || trend.span.to > Date.now() + state.serverOffsetMs)
      trend.timer = setTimeout(loadTrend, Math.max(TREND_REFRESH_MS, trend.bucketMs || 0));
  }

  // A failed read is a null: the line breaks there. So does a span without
  // samples longer than the heartbeat allows: zylgate was not running.
  function trendPoints(history) {
    const silence = 2 * state.heartbeatMs + (history.bucket_ms || 0);
    const data = [];
    let previous = null;
    for (const sample of history.samples) {
      if (previous !== null && sample.t_ms - previous > silence) data.push({ x: previous + state.heartbeatMs, y: null });
      data.push({ x: sample.t_ms, y: sample.result === 0 ? sample.value : null });
      previous = sample.t_ms;
    }
    return data;
  }

  function pressRange(range) {
    for (const button of document.querySelectorAll("#trend [data-range]"))
      button.setAttribute("aria-pressed", String(Number(button.dataset.range) === range));
    $("trend-span-toggle").setAttribute("aria-pressed", String(range === 0));
  }

  function selectRange(range) {
    pressRange(range);
    $("trend-span").hidden = true;
    state.trend.range = range;
    state.trend.span = null;
    loadTrend();
  }

  // datetime-local speaks the browser's local time, without seconds.
  function localInput(ms) {
    const d = new Date(ms);
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + "T" + two(d.getHours()) + ":" +
           two(d.getMinutes());
  }

  function toggleSpan() {
    const box = $("trend-span");
    box.hidden = !box.hidden;
    if (box.hidden) return;
    const { from, to } = trendWindow(state.trend);
    $("trend-from").value = localInput(from);
    $("trend-to").value = localInput(to);
    $("trend-from").focus();
  }

  function showSpan() {
    const from = new Date($("trend-from").value).getTime();
    const to = new Date($("trend-to").value).getTime();
    if (!(from < to)) {
      setText($("trend-note"), "Give a start before the end.");
      return;
    }
    pressRange(0);
    state.trend.span = { from, to };
    loadTrend();
  }

  // The gates that may join the chart: numbers, not yet in it, of a unit
  // the chart has room for.
  function fillTrendChoices() {
    const trend = state.trend;
    const select = $("trend-add");
    const units = trendUnits(trend.gates);
    const chosen = new Set(trend.gates.map((g) => g.name));
    const options = [element("option", { value: "" }, "Add a gate…")];
    for (const entry of state.gates.values()) {
      const gate = entry.data;
      if (!gate || chosen.has(gate.name) || !chartable(gate) || gate.type === "digital") continue;
      const fits = units.includes(gate.unit || "") || units.length < MAX_UNITS;
      const option = element("option", { value: gate.name },
                             gate.name + (gate.unit ? " (" + gate.unit + ")" : "") + (fits ? "" : " — a third unit"));
      if (!fits) option.disabled = true;
      options.push(option);
    }
    select.replaceChildren(...options);
    select.disabled = trend.gates.length >= MAX_TREND_GATES || options.length === 1;
    const list = $("trend-gates");
    list.replaceChildren(...trend.gates.map((gate, i) => {
      const item = element("li", {}, gate.name + (gate.unit ? " (" + gate.unit + ")" : ""));
      item.style.setProperty("--colour", COLOURS[i % COLOURS.length]);  // the policy allows no style attribute
      if (i > 0) item.append(element("button", { type: "button", "data-remove": gate.name,
                                                 "aria-label": "Remove " + gate.name + " from the chart" }, "×"));
      return item;
    }));
  }

  function setTrendGates(gates) {
    const trend = state.trend;
    trend.gates = gates;
    Object.assign(trend, trendWindow(trend));  // the axis's ticks need the window before the first load
    if (trend.chart) trend.chart.destroy();
    trend.chart = makeChart($("trend-chart"), trend);
    setText($("trend-title"), "Trend of " + gates.map((g) => g.name).join(", "));
    fillTrendChoices();
    loadTrend();
  }

  function addTrendGate(name) {
    const entry = state.gates.get(name);
    if (entry && entry.data) setTrendGates(state.trend.gates.concat([entry.data]));
  }

  function removeTrendGate(name) {
    setTrendGates(state.trend.gates.filter((gate) => gate.name !== name));
  }

  function openTrend(name, opener) {
    const gate = state.gates.get(name).data;
    const dialog = $("trend");
    setText($("trend-note"), "Loading…");
    closeTrendChart();
    $("trend-span").hidden = true;
    dialog.showModal();
    state.trend = { gates: [], range: HOUR, span: null, chart: null, timer: 0, requests: 0, opener };
    pressRange(HOUR);
    setTrendGates([gate]);
  }

  function closeTrendChart() {
    if (!state.trend) return;
    clearTimeout(state.trend.timer);
    state.trend.chart.destroy();
    state.trend = null;
  }

  // ---- write ----------------------------------------------------------------

  // The same rules as the gateway's own check of a written value, so that a
  // typing error is shown before anything is sent.
  const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

  // Shortest decimal of a value computed from counts (0.1 × 237 is 23.700000000000003).
  function decimal(value) {
    return Number(value.toPrecision(12));
  }

  // A number within the gate's limits and, for a scaled integer gate, on a
  // whole count of the instrument: the gateway refuses anything else.
  function checkNumber(gate, value) {
    if (gate.min !== undefined && value < gate.min)
      return { error: "the gate's minimum is " + withUnit(gate, String(gate.min)) };
    if (gate.max !== undefined && value > gate.max)
      return { error: "the gate's maximum is " + withUnit(gate, String(gate.max)) };
    if (gate.type === "float" || gate.scale === undefined) return { value };
    const scale = gate.scale, offset = gate.offset || 0;
    const count = (value - offset) / scale;
    if (Math.abs(count - Math.round(count)) > 1e-6) {
      const [a, b] = [decimal(Math.floor(count) * scale + offset), decimal(Math.ceil(count) * scale + offset)];
      return { error: "it falls between two counts of the instrument (" + scale + " each): the nearest values are " +
                      Math.min(a, b) + " and " + Math.max(a, b) };
    }
    return { value };
  }

  function parseOne(gate, text) {
    const kind = gate.type;
    const t = text.trim();
    if ((kind === "int16" || kind === "int32") && engineering(gate)) {
      if (!DECIMAL.test(t)) return { error: "this gate takes a number" + (gate.unit ? " in " + gate.unit : "") };
      return checkNumber(gate, Number(t));
    }
    if (kind === "float") {
      if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return { error: "a float gate takes a number, like 12.5 or -3e2" };
      const value = Number(t);
      if (!isFinite(value) || Math.abs(value) > 3.4e38) return { error: "the number is beyond a float's range" };
      return checkNumber(gate, value);
    }
    if (kind === "int16" || kind === "int32") {
      const [min, max] = KIND_RANGES[kind];
      let value;
      if (/^0[xX][0-9a-fA-F]+$/.test(t)) value = parseInt(t.slice(2), 16);
      else if (/^[+-]?\d+$/.test(t)) value = parseInt(t, 10);
      else return { error: "an " + kind + " gate takes a whole number, decimal or 0x hexadecimal" };
      if (value < min || value > max) return { error: "an " + kind + " gate takes " + min + " to " + max };
      return checkNumber(gate, value);
    }
    if (kind === "digital") {
      const lower = t.toLowerCase();
      if (["1", "on", "true"].includes(lower)) return { value: 1 };
      if (["0", "off", "false"].includes(lower)) return { value: 0 };
      return { error: "a digital gate takes 0 or 1" };
    }
    if (text.length > STRING_MAX) return { error: "a text holds at most " + STRING_MAX + " characters" };
    // One byte each on the line: the gateway's text rule, U+0020 to U+00FF.
    if (!/^[\x20-\xff]*$/.test(text)) return { error: "a text holds characters from U+0020 to U+00FF only" };
    return { value: text };
  }

  function parseEntry(gate, text) {
    if (gate.block === 0) return parseOne(gate, text);
    const parts = text.split(",");
    if (parts.length !== gate.block) return { error: "give exactly " + gate.block + " values, separated by commas" };
    const values = [];
    for (let i = 0; i < parts.length; ++i) {
      const one = parseOne(gate, gate.type === "string" ? parts[i].trim() : parts[i]);
      if (one.error) return { error: "value " + (i + 1) + ": " + one.error };
      values.push(one.value);
    }
    return { value: values };
  }

  function limitsText(gate) {
    if (gate.min === undefined && gate.max === undefined) return "";
    if (gate.max === undefined) return withUnit(gate, String(gate.min)) + " or more";
    if (gate.min === undefined) return withUnit(gate, String(gate.max)) + " or less";
    return gate.min + " to " + withUnit(gate, String(gate.max));
  }

  function hintFor(gate) {
    if (engineering(gate) || gate.min !== undefined || gate.max !== undefined) {
      const limits = limitsText(gate);
      const one = "a number" + (gate.unit ? " in " + gate.unit : "") + (limits ? ", " + limits : "") +
                  (gate.scale !== undefined && gate.type !== "float" ? ", in steps of " + gate.scale : "");
      return gate.block ? gate.block + " values separated by commas, each " + one : one;
    }
    const one = {
      float: "a number, like 12.5",
      int16: "a whole number from -32768 to 65535, or 0x0000 to 0xFFFF",
      int32: "a whole number from -2147483648 to 4294967295, or 0x hexadecimal",
      digital: "0 (off) or 1 (on)",
      string: "a text of at most 80 characters from U+0020 to U+00FF",
    }[gate.type];
    return gate.block ? gate.block + " values separated by commas, each " + one : one;
  }

  function showWriteStep(step) {
    $("write-entry").hidden = step !== "entry";
    $("write-confirm").hidden = step !== "confirm";
    $("write-outcome").hidden = step !== "outcome";
  }

  function renderWriteCurrent() {
    const entry = state.gates.get(state.write.gate.name);
    if (!entry) return;  // zylgate came back with another configuration
    const gate = entry.data;
    setText($("write-current"), formatValue(gate) + (gate.quality === "good" ? "" : " (" + qualityText(gate) + ")"));
  }

  function openWrite(name, opener) {
    const gate = state.gates.get(name).data;
    if (!gate.writable || !state.writes) return;
    state.write = { gate, value: null, opener };
    setText($("write-title"), "Write " + gate.name);
    setText($("write-address"), gate.address);
    setText($("write-type"), gate.type + (gate.block ? ", block of " + gate.block : ""));
    setText($("write-range"), limitsText(gate));
    $("write-range").hidden = $("write-range-label").hidden = !limitsText(gate);
    renderWriteCurrent();
    const digital = gate.type === "digital" && gate.block === 0;
    const input = $("write-value"), select = $("write-digital");
    input.hidden = digital;
    select.hidden = !digital;
    // Empty, the current value beside it: a value typed into a filled field
    // would be appended to the old one.
    input.value = "";
    input.placeholder = gate.value === null ? "" : Array.isArray(gate.value) ? gate.value.join(", ") : String(gate.value);
    if (digital) select.value = gate.value ? "1" : "0";
    input.maxLength = gate.type === "string" && !gate.block ? STRING_MAX : 4000;
    setText($("write-hint"), hintFor(gate));
    $("write-token-row").hidden = !(state.tokenRequired && !state.token);
    $("write-token").value = "";
    setText($("write-problem"), "");
    setText($("write-result"), "");
    $("write-messages").replaceChildren();
    showWriteStep("entry");
    $("write").showModal();
    (digital ? select : input).focus();
  }

  function checkWrite() {
    const gate = state.write.gate;
    const digital = gate.type === "digital" && gate.block === 0;
    const parsed = parseEntry(gate, digital ? $("write-digital").value : $("write-value").value);
    if (parsed.error) {
      setText($("write-problem"), parsed.error);
      (digital ? $("write-digital") : $("write-value")).focus();
      return;
    }
    if (state.tokenRequired && !state.token) {
      const token = $("write-token").value;
      if (!token) {
        setText($("write-problem"), "This gateway needs its token for writes.");
        $("write-token").focus();
        return;
      }
      state.token = token;
    }
    state.write.value = parsed.value;
    setText($("write-problem"), "");
    const current = state.gates.get(gate.name).data;
    setText($("write-question"), "Change " + gate.name + " (" + gate.address + "): " + formatValue(current) +
            " → " + formatValue(Object.assign({}, gate, { value: parsed.value })) +
            "? The instrument acts on it at once.");
    showWriteStep("confirm");
    $("write-send").focus();
  }

  async function sendWrite() {
    const write = state.write;
    const headers = { "Content-Type": "application/json" };
    if (state.token) headers.Authorization = "Bearer " + state.token;
    $("write-send").disabled = true;
    setText($("write-question"), "Writing…");
    let status = 0, answer = {};
    try {
      const response = await fetch("api/v1/gates/" + encodeURIComponent(write.gate.name) + "/write",
                                   { method: "POST", headers, body: JSON.stringify({ value: write.value }) });
      status = response.status;
      answer = await response.json().catch(() => ({}));
    } catch (error) {
      answer = { error: "zylgate not reachable: " + error.message };
    }
    $("write-send").disabled = false;
    if (state.write !== write) return;
    if (status === 401) state.token = "";  // asked again next time
    showWriteOutcome(write, status, answer);
  }

  function showWriteOutcome(write, status, answer) {
    const result = $("write-result");
    const messages = $("write-messages");
    messages.replaceChildren();
    const value = formatValue(Object.assign({}, write.gate, { value: write.value }));
    if (typeof answer.result === "number") {
      const ok = answer.result === 0;
      result.textContent = value + (ok ? " written" : answer.result === 1 ? " refused by the instrument"
                                                                         : " not answered by the instrument") +
        (ok ? "" : ": " + (answer.reason || "result " + answer.result)) +
        " (result " + answer.result + ", " + Number(answer.latency_ms).toFixed(1) + " ms)";
      result.className = ok ? "good" : "bad";
      for (const message of answer.messages || []) messages.append(element("li", {}, message));
    } else {
      result.textContent = value + " not written: " + (answer.error || "HTTP " + status);
      result.className = "bad";
    }
    showWriteStep("outcome");
    $("write-outcome").querySelector("[data-close]").focus();
  }

  // ---- wiring ---------------------------------------------------------------

  function closeDialog(dialog) {
    if (dialog.open) dialog.close();
  }

  function onDialogClosed(dialog) {
    const opener = dialog.id === "trend" ? state.trend && state.trend.opener : state.write && state.write.opener;
    if (dialog.id === "trend") closeTrendChart();
    else state.write = null;
    if (opener && document.contains(opener)) opener.focus();
  }

  function wire() {
    $("lines").addEventListener("click", (event) => {
      const button = event.target.closest("button");
      if (!button) return;
      if (button.dataset.trend) openTrend(button.dataset.trend, button);
      else if (button.dataset.write) openWrite(button.dataset.write, button);
    });
    for (const dialog of document.querySelectorAll("dialog")) {
      dialog.addEventListener("close", () => onDialogClosed(dialog));
      dialog.addEventListener("click", (event) => {
        if (event.target.closest("[data-close]")) closeDialog(dialog);
      });
    }
    for (const button of document.querySelectorAll("#trend [data-range]"))
      button.addEventListener("click", () => selectRange(Number(button.dataset.range)));
    $("trend-span-toggle").addEventListener("click", toggleSpan);
    $("trend-span").addEventListener("submit", (event) => {
      event.preventDefault();
      showSpan();
    });
    $("trend-add").addEventListener("change", (event) => {
      if (event.target.value) addTrendGate(event.target.value);
    });
    $("trend-gates").addEventListener("click", (event) => {
      const button = event.target.closest("[data-remove]");
      if (button) removeTrendGate(button.dataset.remove);
    });
    $("write-form").addEventListener("submit", (event) => {
      event.preventDefault();
      checkWrite();
    });
    $("write-send").addEventListener("click", sendWrite);
    $("write-back").addEventListener("click", () => {
      showWriteStep("entry");
      $("write-value").focus();
    });
  }

  // ---- Modbus map -------------------------------------------------------------

  // The register map is fixed while the gateway runs: fetched once, when the
  // gateway says it has one.
  async function showModbusMap() {
    let map;
    try {
      map = await getJson("api/v1/modbus-map");
    } catch (error) {
      return;
    }
    const rows = $("modbus-entries");
    for (const entry of map.entries) {
      const row = element("tr");
      const count = entry.block ? entry.count + " (block of " + entry.block + ")" : String(entry.count);
      for (const text of [entry.unit, entry.table.replace("_", " "), entry.address, count, entry.gate, entry.type])
        row.append(element("td", {}, String(text)));
      rows.append(row);
    }
    setText($("modbus-order"), "32-bit values " + (map.word_order === "big" ? "high word first" : "low word first"));
    $("modbus").hidden = false;
  }

  wire();
  poll();
  setInterval(tickAges, 1000);
})();
