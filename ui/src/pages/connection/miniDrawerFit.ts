// How the mini bar's drawer shares its one line. What always stays: the state dot, the route name's
// first characters and the connected time. Then, in this order, what gets the room there is: the
// latency pill, the status words before the time, and last the rest of the name. The status words
// give way with an ellipsis after their first character; with no room for that, they go together
// with the " · " that joins them to the time. Only then does the pill give way, with an ellipsis:
// a long word such as a time-out never runs over the time.
export interface DrawerWidths {
  // The drawer's content width, the gap between its two sides and the gap between the dot, the
  // name and the pill.
  line: number;
  gap: number;
  leftGap: number;
  dot: number;
  // The name's first characters with an ellipsis: the least it shows.
  nameKept: number;
  // The latency pill whole; 0 without a pill.
  pill: number;
  // The status words whole, and their first character with an ellipsis; 0 without words.
  status: number;
  statusLeast: number;
  // " · " and the connected time, and the time alone; 0 without a time.
  clock: number;
  bareClock: number;
  // The largest share of the line the right side may take.
  rightShare: number;
}

export interface DrawerFit {
  // The status words are shown (whole or cut with an ellipsis); otherwise neither they nor the
  // " · " before the time are.
  showStatus: boolean;
  // The right side is never narrower: what it shows of the time stays whole.
  rightLeast: number;
  // The pill's widest, where it has to give way; null where it is whole.
  pillMost: number | null;
}

// Half a pixel either way: measured widths are rounded up, and rounding never cuts a text.
const SLACK = 0.5;

export function fitDrawer(w: DrawerWidths): DrawerFit {
  const left = w.dot + w.leftGap + w.nameKept + (w.pill > 0 ? w.leftGap : 0);
  const right = Math.min(w.line - w.gap - left - w.pill, w.line * w.rightShare);
  const showStatus = w.status > 0 && right - w.clock >= w.statusLeast - SLACK;
  const time = showStatus ? w.clock : w.bareClock;
  const pillRoom = w.line - w.gap - left - time;
  return {
    showStatus,
    rightLeast: time,
    pillMost: w.pill > 0 && w.pill > pillRoom + SLACK ? Math.max(0, Math.floor(pillRoom)) : null,
  };
}
