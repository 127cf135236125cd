// Where the route menu opens: on the side of its trigger with more room inside the main area,
// right-aligned with the trigger and kept 8 pixels inside the window.
export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

export interface MenuPosition {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  above: boolean;
}

export function routeMenuPosition(trigger: Box, main: Box, windowWidth: number): MenuPosition {
  const below = Math.max(0, main.bottom - trigger.bottom - 8);
  const above = Math.max(0, trigger.top - main.top - 8);
  const opensAbove = above > below;
  const maxHeight = Math.min(320, Math.max(96, opensAbove ? above : below));
  const width = Math.min(Math.max(trigger.width, 190), windowWidth - 16);
  const left = Math.max(8, Math.min(trigger.right - width, windowWidth - width - 8));
  return { top: opensAbove ? trigger.top - 6 : trigger.bottom + 6, left, width, maxHeight, above: opensAbove };
}

