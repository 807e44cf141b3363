// What the benchmarks read of a process tree from /proc: its members, their memory and
// how they end.

import { existsSync, readdirSync, readFileSync } from 'node:fs';

import { waitFor } from '../tests/desktop/webdriver.mjs';

/** The fields of /proc/PID/stat after the command name (state first). */
export function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

export function parentOf(pid) {
  try {
    return Number(statFields(pid)[1]);
  } catch {
    return -1;
  }
}

/** `root` and every process below it (WebKit's processes, and any sandbox helpers between). */
export function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(name);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const tree = [];
  const queue = [root];
  while (queue.length > 0) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

/**
 * One smaps_rollup field (Pss, Anonymous, ...) summed over a process tree in kB, and each
 * process's share by name.
 */
export function treeMemory(root, field) {
  const pattern = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm');
  let total = 0;
  const parts = {};
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = Number(rollup.match(pattern)[1]);
      const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      total += kb;
      parts[name] = (parts[name] ?? 0) + kb;
    } catch {
      // Ended meanwhile.
    }
  }
  return { total, parts };
}

/** Total PSS of a process tree in kB, and each process's share by name. */
export const treePss = (root) => treeMemory(root, 'Pss');

export const alive = (pid) => existsSync(`/proc/${pid}`) && parentOf(pid) !== -1;

/** Ends a tree (its root politely) and waits until none of it is left, so runs never overlap. */
export async function endTree(child, timeoutMs = 15000) {
  const tree = processTree(child.pid);
  if (child.exitCode === null) child.kill('SIGTERM');
  await waitFor('the measured processes to end', () => tree.every((pid) => !alive(pid)),
                { timeoutMs });
}
