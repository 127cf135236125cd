// Whether this page is a development build: the Vite development server, or a page built with
// KAVRO_DEVELOPMENT_BUILD=1 (the program's development builds). Only a development build may talk
// to the plain-HTTP local development service.
declare const __KAVRO_DEVELOPMENT_BUILD__: boolean;

export const DEVELOPMENT_BUILD: boolean = import.meta.env.DEV || __KAVRO_DEVELOPMENT_BUILD__;

// The program's version as its build names it; the host's answer replaces it once it arrives.
declare const __KAVRO_VERSION__: string;
export const BUILD_VERSION: string = __KAVRO_VERSION__;
