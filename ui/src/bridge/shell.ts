// The desktop shell's script interface. The window host defines the global `__KAVRO_SHELL__`
// before any script of the page runs; in an ordinary browser it is absent.

export const SHELL_GLOBAL = '__KAVRO_SHELL__';

// Elements carrying this attribute move the window when pressed with the primary button.
export const DRAG_REGION_ATTRIBUTE = 'data-kavro-drag-region';

export interface ShellPlatform {
  // Operating system of the host, as the host reports it ("linux", "windows", ...).
  readonly os: string;
  // "desktop" for a desktop host.
  readonly kind: string;
}

export interface KavroShell {
  readonly platform: ShellPlatform;
  // An application command: resolves with its JSON answer, rejects with its error text.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // A shell operation named "plugin:<module>|<operation>", checked against the page grants.
  plugin(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // Subscribes to a native event; resolves with the function that ends the subscription.
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

type WithShell = { [SHELL_GLOBAL]?: KavroShell };

export function getShell(scope: object = globalThis): KavroShell | undefined {
  const shell = (scope as WithShell)[SHELL_GLOBAL];
  return shell && typeof shell.invoke === 'function' ? shell : undefined;
}

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const shell = getShell();
  if (!shell) return Promise.reject(new Error('desktop shell unavailable'));
  return shell.invoke(command, args);
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const shell = getShell();
  if (!shell) return Promise.reject(new Error('desktop shell unavailable'));
  return shell.listen(event, handler);
}

function plugin(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const shell = getShell();
  if (!shell) return Promise.reject(new Error('desktop shell unavailable'));
  return shell.plugin(name, args);
}

// The operations on the page's own window.
export const currentWindow = {
  setTitle: (title: string) => plugin('plugin:window|set_title', { title }),
  setAlwaysOnTop: (value: boolean) => plugin('plugin:window|set_always_on_top', { value }),
  // The close choice the page remembers (its stored value as it is, or null), which the window
  // follows for a close while the page cannot hear it.
  setCloseChoice: (choice: string | null) => plugin('plugin:window|set_close_choice', { choice }),
  startDragging: () => plugin('plugin:window|start_dragging'),
};

export async function getVersion(): Promise<string> {
  return String(await plugin('plugin:app|version'));
}
