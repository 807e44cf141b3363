// Bodies that build far more elements, or far deeper, than their tags show, one for each way the
// HTML parser has: `body(n)` grows with n, and passes `bound` at about `near`. What the reader
// tests share of them.

import { measureBuild } from '../../src/reader/body_bounds.js'
import { parseMarkdown } from '../../src/reader/markdown_parse.js'

const rows = (count, row, between = '') => Array.from({ length: count }, (_, i) => row(i)).join(between)
// A paragraph that opens a formatting element, which the next paragraph opens again.
const reopened = (i) => `<p><b title=${i}>x</p>`

export const SHAPES = [
  {
    name: 'formatting opened again in each paragraph',
    body: (n) => rows(n, reopened),
    bound: 'elements',
    near: 200,
  },
  {
    // Each line's break opens the bold elements again outside the paragraph, around the next.
    name: 'the same, a line apart',
    body: (n) => rows(n, reopened, '\n'),
    bound: 'nesting',
    near: 256,
  },
  {
    name: 'formatting put before a table (foster-parented)',
    body: (n) => rows(n, (i) => `<table><b title=${i}>x`),
    bound: 'elements',
    near: 200,
  },
  { name: 'tables in cells', body: (n) => `${'<table><tr><td>'.repeat(n)}x`, bound: 'nesting', near: 64 },
  {
    name: 'foreign elements named as empty HTML ones',
    body: (n) => `x<svg>${'<wbr>'.repeat(n)}`,
    bound: 'nesting',
    near: 256,
  },
  {
    name: 'MathML elements named as empty HTML ones',
    body: (n) => `x<math>${'<source>'.repeat(n)}`,
    bound: 'nesting',
    near: 256,
  },
  { name: 'templates in templates', body: (n) => `x${'<template>'.repeat(n)}`, bound: 'nesting', near: 256 },
  {
    name: 'paragraphs in a template',
    body: (n) => `x<template>${rows(n, reopened)}`,
    bound: 'elements',
    near: 200,
  },
  { name: 'a Markdown quote in a quote', body: (n) => `${'>'.repeat(n)} x`, bound: 'nesting', near: 256 },
  {
    name: 'a Markdown list in a list',
    body: (n) => rows(n, (i) => `${'  '.repeat(i)}- x`, '\n'),
    bound: 'nesting',
    near: 128,
  },
]

const pastAt = (body, n) => measureBuild(parseMarkdown(body(n))).past !== null

/**
 * The smallest n at which `body(n)` is past a bound (as measureBuild counts it: the tests check
 * that count on each side of it), looked for around `near`.
 */
export function firstPast({ body, near }) {
  let step = Math.max(1, Math.floor(near / 8))
  let low = near
  while (pastAt(body, low)) low = Math.max(0, low - step)
  let high = low + step
  while (!pastAt(body, high)) [low, high] = [high, high + step]
  while (high - low > 1) {
    const mid = Math.floor((low + high) / 2)
    if (pastAt(body, mid)) high = mid
    else low = mid
  }
  return high
}

/** The bodies of the reports: paragraphs that each open bold again, `n` of them. */
export const reopenedRows = (n) => rows(n, reopened)
