// What closing the window does: hide to the tray (minimise while no tray host could bring the
// window back) or exit, optionally remembered.
import { useEffect, useState } from 'react';
import { translatorFor } from '../i18n/translate';
import { usePageServices, useScreenState } from '../services/pageServices';
import type { CloseChoice } from '../services/windowFlows';
import { useRootKeys } from '../state/RootState';

export function CloseDialog() {
  const { screen, windowFlows } = usePageServices();
  const { language } = useRootKeys('language');
  const { trayAvailable } = useScreenState();
  const t = translatorFor(language);
  // Mounted each time the dialog opens: "keep running" and an unticked box every time.
  const [keepRunning, setKeepRunning] = useState(true);
  const [remember, setRemember] = useState(false);
  const hide = () => screen.update({ closeDialogShown: false });
  // The tray host may have come or gone since the page last asked.
  useEffect(() => windowFlows.refreshTrayAvailable(), [windowFlows]);

  const keep: CloseChoice = trayAvailable ? 'tray' : 'minimize';
  const choice: CloseChoice = keepRunning ? keep : 'exit';
  const options: [CloseChoice, string, string][] = [
    trayAvailable
      ? ['tray', t('最小化到托盘', 'Minimize to tray'), t('程序继续在后台运行', 'Keep KAVRO running in the background')]
      : ['minimize', t('最小化', 'Minimize'), t('程序继续在后台运行', 'Keep KAVRO running in the background')],
    ['exit', t('直接关闭', 'Exit completely'), t('退出KAVRO', 'Quit KAVRO')],
  ];

  return (
    <div
      className="close-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) hide();
      }}
    >
      <div className="close-dialog" role="dialog" aria-modal="true" aria-labelledby="close-dialog-title">
        <img className="close-dialog-icon" src="/kavro-mark.svg" alt="" />
        <h2 id="close-dialog-title">{t('关闭KAVRO', 'Close KAVRO')}</h2>
        <p className="close-dialog-description">{t('请选择关闭窗口后的操作。', 'Choose what happens when closing the window.')}</p>
        <div className="close-choices">
          {options.map(([value, title, line]) => (
            <label key={value} className={choice === value ? 'close-choice selected' : 'close-choice'}>
              <input
                type="radio"
                name="close-choice"
                value={value}
                checked={choice === value}
                onChange={() => setKeepRunning(value !== 'exit')}
              />
              <span className="close-choice-copy">
                <strong>{title}</strong>
                <small>{line}</small>
              </span>
              {choice === value ? <span className="close-choice-check">✓</span> : null}
            </label>
          ))}
        </div>
        <label className="remember-close-choice">
          <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
          <span>{t('记住我的选项', 'Remember my choice')}</span>
        </label>
        <div className="close-dialog-actions">
          <button type="button" className="quiet-button" onClick={hide}>
            {t('取消', 'Cancel')}
          </button>
          <button type="button" className="primary-button" onClick={() => windowFlows.confirmClose(choice, remember)}>
            {t('确定', 'OK')}
          </button>
        </div>
      </div>
    </div>
  );
}
