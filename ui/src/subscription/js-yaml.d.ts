// The part of js-yaml 4 the subscription parser uses (the package ships no type declarations).
declare module 'js-yaml' {
  export interface Schema {
    extend(definition: { implicit?: readonly Type[] }): Schema;
  }
  export interface Type {
    readonly tag: string;
  }
  export const JSON_SCHEMA: Schema;
  export const types: { readonly merge: Type };
  export function load(text: string, options?: { schema?: Schema }): unknown;
}
