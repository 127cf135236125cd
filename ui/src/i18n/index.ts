export * from './languages';
export * from './translate';
export * from './nodeNames';
export * from './format';
export { fallbackTranslations } from './fallback';
export { patternRules } from './patterns';
export { translationTables } from './tables';
export { nativeMessages, templateRules } from './native';
export * from './plural';
