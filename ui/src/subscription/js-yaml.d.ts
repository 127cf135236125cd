// The part of js-yaml 4 the subscription parser uses (the package ships no type declarations).
declare module 'js-yaml' {
  export const JSON_SCHEMA: object;
  export function load(text: string, options?: { schema?: object }): unknown;
}
