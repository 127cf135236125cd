import { useEffect, useState } from 'react';
import { platform } from './bridge/install';
import { DRAG_REGION_ATTRIBUTE, getVersion } from './bridge/shell';

const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

// The window's frame: the title bar that moves the window and the area the screens fill.
export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!platform().shellPresent) return;
    let live = true;
    getVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="app-shell">
      <header className="titlebar" {...drag}>
        <div className="brand" {...drag}>
          <img className="brand-mark" src="/kavro-mark.svg" alt="" {...drag} />
          <span className="brand-name" {...drag}>
            KAVRO
          </span>
        </div>
      </header>
      <main className="app-main">
        <img className="hero-mark" src="/kavro-mark.svg" alt="" />
        <p className="app-version">{version ? `v${version}` : ''}</p>
      </main>
    </div>
  );
}
