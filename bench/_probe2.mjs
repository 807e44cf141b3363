import { freePort, sleep } from '../tests/desktop/webdriver.mjs';
import { freshHome, inspectPage, inspectorDriver, startFeedService, waitWorkspace } from './feed_run.mjs';
import { endTree, processTree } from './proc_tree.mjs';
import { spawn, execFileSync } from 'node:child_process';
const [APP, , SERVICE] = process.argv.slice(2);
const service = await startFeedService(SERVICE, 100);
const home = freshHome(service);
const port = await freePort();
const child = spawn(APP, [], { env: { ...process.env, ...home, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', 'ignore', 'ignore'] });
const insp = await inspectPage(port, /\/index\.html/);
await waitWorkspace(inspectorDriver(insp));
insp.close();
await sleep(8000);
const pids = processTree(child.pid).join(',');
const perf = spawn('perf', ['record', '-F', '2000', '-g', '-o', '/tmp/perf.data', '-p', pids, '--', 'sleep', '5'], { stdio: 'inherit' });
await sleep(300);
for (let i = 0; i < 1; i++) { await service.command('publish'); }
await new Promise((r) => perf.once('exit', r));
await endTree(child); service.stop();
