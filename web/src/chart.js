// A small line chart of a history, drawn as plain SVG: the line through the points in
// time order, a gap where a value is missing, and a dot for a lone point. chartPath is
// pure (node --test checks it); lineChart draws it.

const svgNamespace = "http://www.w3.org/2000/svg";

// The path of `points` ([{at: seconds, value: number | null}], any order) in a box of
// `width` by `height` units, left to right from the first time to the last, the lowest
// value at the bottom and the highest at the top (a flat line in the middle when all
// are equal). Returns {d, dots, lowest, highest}: `d` the path data, `dots` the [x, y]
// of points without a neighbour to join, `lowest` and `highest` the values' range (null
// without a value). A time that is no number is left out; points sharing a time keep
// the last one.
export function chartPath(points, width, height) {
  const byTime = new Map();
  for (const point of points) {
    if (typeof point.at === "number" && Number.isFinite(point.at)) {
      const value = typeof point.value === "number" && Number.isFinite(point.value) ? point.value : null;
      byTime.set(point.at, value);
    }
  }
  const ordered = [...byTime.entries()].sort(([a], [b]) => a - b);
  const values = ordered.map(([, value]) => value).filter((value) => value !== null);
  if (values.length === 0) {
    return { d: "", dots: [], lowest: null, highest: null };
  }
  const lowest = Math.min(...values);
  const highest = Math.max(...values);
  const first = ordered[0][0];
  const span = ordered[ordered.length - 1][0] - first;
  const round = (n) => Math.round(n * 10) / 10;
  const x = (at) => round(span === 0 ? width / 2 : ((at - first) / span) * width);
  const y = (value) => round(highest === lowest ? height / 2 : height - ((value - lowest) / (highest - lowest)) * height);
  const parts = [];
  const dots = [];
  let run = [];
  const endRun = () => {
    if (run.length === 1) {
      dots.push(run[0]);
    } else if (run.length > 1) {
      parts.push(run.map(([px, py], index) => `${index === 0 ? "M" : "L"}${px} ${py}`).join(" "));
    }
    run = [];
  };
  for (const [at, value] of ordered) {
    if (value === null) {
      endRun();
    } else {
      run.push([x(at), y(value)]);
    }
  }
  endRun();
  return { d: parts.join(" "), dots, lowest, highest };
}

function svg(tag, attributes) {
  const node = document.createElementNS(svgNamespace, tag);
  for (const [name, value] of Object.entries(attributes)) {
    node.setAttribute(name, String(value));
  }
  return node;
}

// The chart as an <svg> of `width` by `height` pixels, titled `label` for readers that
// cannot see it; its lowest and highest values are the caller's to show beside it.
export function lineChart(points, { width = 240, height = 48, label = "" } = {}) {
  const inset = 4;
  const { d, dots } = chartPath(points, width - 2 * inset, height - 2 * inset);
  const chart = svg("svg", {
    class: "chart",
    width,
    height,
    viewBox: `0 0 ${width} ${height}`,
    role: "img",
    "aria-label": label,
  });
  const title = svg("title", {});
  title.textContent = label;
  chart.append(title, svg("rect", { class: "frame", x: 0.5, y: 0.5, width: width - 1, height: height - 1 }));
  const plot = svg("g", { transform: `translate(${inset} ${inset})` });
  if (d !== "") {
    plot.append(svg("path", { class: "line", d }));
  }
  for (const [cx, cy] of dots) {
    plot.append(svg("circle", { class: "dot", cx, cy, r: 2 }));
  }
  chart.append(plot);
  return chart;
}
