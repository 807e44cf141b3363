import { RuleTester } from 'eslint'
import { describe, it } from 'vitest'
import noSilentCatch from '../eslint/no_silent_catch.js'

RuleTester.describe = describe
RuleTester.it = it

const silent = [{ messageId: 'silent' }]

new RuleTester().run('no-silent-catch', noSilentCatch, {
  valid: [
    'p.catch((err) => report(err))',
    'p.catch(() => {\n  // the window may already be gone\n})',
    'p.catch(() => { /* nothing to undo */ })',
    'p.catch(ignore)',
    'try { f() } catch {\n  // a missing key reads as the default\n}',
    'try { f() } catch (err) { report(err) }',
    // Not a promise's catch: an object's own method of that name with no callback.
    'retries.catch()',
  ],
  invalid: [
    { code: 'p.catch(() => {})', errors: silent },
    { code: 'p.then(a).catch(function () {})', errors: silent },
    { code: 'p.catch(async (err) => {})', errors: silent },
    { code: 'try { f() } catch {}', errors: silent },
    { code: 'try { f() } catch (err) {}', errors: silent },
  ],
})
