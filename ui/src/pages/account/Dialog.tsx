// A modal dialog over a blurred backdrop: the close button and a click on the backdrop outside the
// dialog close it, unless closing is held off (while its operation runs). It is drawn on the
// document body, above the title bar and the navigation: inside the main area the page's entry
// animation would make the page, not the window, the frame of a fixed backdrop.
import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslate } from './useAccount';

export interface DialogProps {
  titleId: string;
  className: string;
  backdropClassName?: string;
  closable: boolean;
  onClose(): void;
  children: ReactNode;
}

export function Dialog({ titleId, className, backdropClassName, closable, onClose, children }: DialogProps) {
  const t = useTranslate();
  return createPortal(
    <div
      className={backdropClassName ? `dialog-backdrop ${backdropClassName}` : 'dialog-backdrop'}
      onClick={(event) => {
        if (event.target === event.currentTarget && closable) onClose();
      }}
    >
      <div className={`dialog ${className}`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <button type="button" className="dialog-close" aria-label={t('关闭', 'Close')} disabled={!closable} onClick={onClose}>
          ×
        </button>
        {children}
      </div>
    </div>,
    document.body,
  );
}
