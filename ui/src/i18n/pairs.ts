// Finds the page's (Chinese, English) pairs in its sources, so that a test can ask every
// language's lookup about every text the screens show. Read with the TypeScript parser rather than
// by pattern, since pairs come as call arguments, two-element arrays and template literals.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';

export interface SourcePair {
  chinese: string;
  english: string;
  // Where the pair stands, "folder/File.tsx:line".
  at: string;
  // The Chinese text had variable parts, filled here with sample values.
  templated: boolean;
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;

// The value put in place of each variable part of a template literal: a number fits every
// capture of the pattern rules, whether it stands for a count, a price or a server name.
const SAMPLE = '12';

function textOf(node: ts.Node): { text: string; templated: boolean } | null {
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) {
    // Texts filled in before the lookup ("会员享 {limit} 台…") reach it with their values.
    const filled = node.text.replace(/\{[A-Za-z]\w*\}/g, SAMPLE);
    return { text: filled, templated: filled !== node.text };
  }
  if (ts.isTemplateExpression(node)) {
    let text = node.head.text;
    for (const span of node.templateSpans) text += SAMPLE + span.literal.text;
    return { text, templated: true };
  }
  if (ts.isParenthesizedExpression(node)) return textOf(node.expression);
  return null;
}

// Callees whose two text arguments are a pair whatever the texts hold; elsewhere a pair is two
// adjacent texts of which the first is Chinese and the second is not.
const PAIR_CALLEES = new Set(['t', 'tr', 'tStart', 'translate']);

function calleeName(call: ts.CallExpression): string {
  const callee = call.expression;
  if (ts.isIdentifier(callee)) return callee.text;
  if (ts.isCallExpression(callee)) return calleeName(callee);
  if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
  return '';
}

function sourceFiles(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(path));
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) out.push(path);
  }
  return out;
}

// Every pair in the files under `root`, leaving out the folders in `skip` (relative to `root`).
export function extractPairs(root: string, skip: readonly string[] = []): SourcePair[] {
  const pairs: SourcePair[] = [];
  for (const file of sourceFiles(root)) {
    const rel = relative(root, file).split('\\').join('/');
    if (skip.some((s) => rel === s || rel.startsWith(`${s}/`))) continue;
    const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
    const add = (a: ts.Node, b: ts.Node, always: boolean) => {
      const zh = textOf(a);
      const en = textOf(b);
      if (!zh || !en) return false;
      if (!always && (!CJK.test(zh.text) || CJK.test(en.text))) return false;
      const line = source.getLineAndCharacterOfPosition(a.getStart()).line + 1;
      pairs.push({ chinese: zh.text, english: en.text, at: `${rel}:${line}`, templated: zh.templated });
      return true;
    };
    const visit = (node: ts.Node) => {
      if (ts.isCallExpression(node)) {
        const args = node.arguments;
        const always = PAIR_CALLEES.has(calleeName(node));
        for (let i = 0; i + 1 < args.length; i += 1) if (add(args[i], args[i + 1], always)) i += 1;
      } else if (ts.isArrayLiteralExpression(node) && node.elements.length === 2) {
        add(node.elements[0], node.elements[1], false);
      } else if (ts.isArrayLiteralExpression(node) && node.elements.length === 3) {
        // Table rows of the form [key, Chinese, English].
        add(node.elements[1], node.elements[2], false);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return pairs;
}
