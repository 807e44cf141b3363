// Holds the pages to contract/page_contract.json, the list the native side is held to as well:
// every command has its api method sending the listed keys, the shell facilities the bridge
// uses are granted, every event a page takes is listed with the windows it goes to, the option
// lists the pages show are the ones the native side accepts, and no page calls the native side
// or listens past the api module.
import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { beforeEach, describe, expect, it } from 'vitest'
import { fakeBridge } from './fake_bridge.js'
import * as api from '../src/api.js'
import { normalizeThemeName, themePresets } from '../src/theme/theme.js'
import { soundChoices } from '../src/alerts/prefs.js'
import { DEFAULT_RETENTION_DAYS, RETENTION_CHOICES } from '../src/account/rules.js'

const here = path.dirname(fileURLToPath(import.meta.url))
const src = path.resolve(here, '../src')
const contract = JSON.parse(readFileSync(path.resolve(here, '../../contract/page_contract.json')))
const { commandApi, soundOptions, themeOptions } = api

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) return sources(full)
    return /\.(js|vue)$/.test(entry.name) ? [full] : []
  })
}

// The window whose page a source file belongs to.
function windowOf(file) {
  const area = path.relative(src, file).split(path.sep)[0]
  return { bubble: 'bubble', toast: 'bubble-toast' }[area] ?? 'main'
}

// One value of each argument type, different per key so that a swapped pair shows.
function sampleValue(type, index) {
  switch (type.replace('?', '')) {
    case 'string':
      return `value-${index}`
    case 'bool':
      return index % 2 === 0
    case 'bytes':
    case 'i64[]':
      return [index, index + 1]
    default:
      return 100 + index
  }
}

beforeEach(() => fakeBridge.reset())

describe('the api module against the contract', () => {
  it('has one method per command and none besides', () => {
    expect(Object.keys(commandApi).sort()).toEqual(contract.commands.map((c) => c.method).sort())
    expect(new Set(contract.commands.map((c) => c.name)).size).toBe(contract.commands.length)
  })

  const sampleArgs = (command) => Object.entries(command.args).map(([key, type], i) => [key, sampleValue(type, i)])

  const positional = contract.commands.filter((c) => c.call !== 'options')
  it.each(positional.map((c) => [c.method, c]))('%s sends the listed keys', async (_, command) => {
    const entries = sampleArgs(command)
    await commandApi[command.method](...entries.map(([, value]) => value))
    expect(fakeBridge.calls).toEqual([{ cmd: command.name, args: Object.fromEntries(entries) }])
  })

  const withOptions = contract.commands.filter((c) => c.call === 'options')
  it.each(withOptions.map((c) => [c.method, c]))('%s sends its options', async (_, command) => {
    const options = Object.fromEntries(sampleArgs(command))
    await commandApi[command.method](options)
    expect(fakeBridge.calls).toEqual([{ cmd: command.name, args: options }])
  })

  it('uses only the shell facilities the contract grants', () => {
    const bridge = readFileSync(path.join(src, 'bridge.js'), 'utf8')
    const used = new Set(bridge.match(/plugin:[a-z_]+\|[a-z_]+/g))
    const granted = new Set(contract.facilities.map((f) => f.name))
    expect([...used].filter((name) => !granted.has(name))).toEqual([])
  })
})

describe('the events against the contract', () => {
  const taken = contract.events.filter((e) => e.method)
  const sample = { id: 7, state: 'online', extra: [1] }

  it('are listed once each, and the api module has one listener per event a page takes', () => {
    expect(new Set(contract.events.map((e) => e.name)).size).toBe(contract.events.length)
    const listeners = Object.keys(api).filter((name) => /^on[A-Z]/.test(name))
    expect(listeners.sort()).toEqual(taken.map((e) => e.method).sort())
  })

  it.each(taken.map((e) => [e.method, e]))('%s hands on the payload of its event only', async (_, event) => {
    const got = []
    await api[event.method]((...args) => got.push(args))
    fakeBridge.emit(`${event.name}-other`, sample)
    fakeBridge.emit(event.name, sample)
    expect(got).toEqual(event.payload === 'null' ? [[]] : [[sample]])
  })

  it('sent by a facility are those bridge.js takes, for that facility', () => {
    const bridge = readFileSync(path.join(src, 'bridge.js'), 'utf8')
    const listened = new Set([...bridge.matchAll(/\blisten\('([^']+)'/g)].map((m) => m[1]))
    const bySomeFacility = contract.events.filter((e) => e.facility)
    expect([...listened].sort()).toEqual(bySomeFacility.map((e) => e.name).sort())
    const granted = new Set(contract.facilities.map((f) => f.name))
    for (const event of bySomeFacility) expect(granted.has(event.facility)).toBe(true)
  })

  it('are taken only by the pages of their windows', () => {
    const methods = new Map(taken.map((e) => [e.method, e]))
    const misplaced = []
    for (const file of sources(src)) {
      if (path.basename(file) === 'api.js') continue
      const text = readFileSync(file, 'utf8')
      for (const [method, event] of methods) {
        if (new RegExp(`\\b${method}\\b`).test(text) && !event.windows.includes(windowOf(file))) {
          misplaced.push(`${path.relative(src, file)}: ${method}`)
        }
      }
    }
    expect(misplaced).toEqual([])
  })
})

describe('the option lists against the contract', () => {
  it('come from the contract', () => {
    expect(themeOptions).toEqual(contract.themes)
    expect(soundOptions).toEqual(contract.soundChoices)
  })

  it('offer a card for every theme but the custom colour, and keep only listed themes', () => {
    const cards = [...themePresets.map((p) => p.key), 'custom']
    expect(cards.sort()).toEqual([...contract.themes.choices].sort())
    for (const theme of contract.themes.choices) expect(normalizeThemeName(theme)).toBe(theme)
    expect(normalizeThemeName('purple')).toBe(contract.themes.default)
  })

  it('offer exactly the listed sounds and retention days', () => {
    const sounds = soundChoices.map((c) => c.value)
    expect(sounds.sort()).toEqual([...contract.soundChoices.choices].sort())
    expect(RETENTION_CHOICES.map((c) => c.value)).toEqual(contract.retentionDays.choices)
    expect(DEFAULT_RETENTION_DAYS).toBe(contract.retentionDays.default)
  })
})

describe('the pages', () => {
  it('call the native side only through the api module', () => {
    const own = new Set(['api.js', 'bridge.js'].map((name) => path.join(src, name)))
    // A call, or the name taken from the bridge on an import line.
    const invokes = /\binvoke\s*\(|\binvoke\b[^\n]*from\s+'[./]*bridge\.js'/
    const direct = sources(src).filter((file) => !own.has(file) && invokes.test(readFileSync(file, 'utf8')))
    expect(direct.map((file) => path.relative(src, file))).toEqual([])
  })

  it('listen to events only through the api module', () => {
    const own = new Set(['api.js', 'bridge.js'].map((name) => path.join(src, name)))
    const listens = /\blisten\s*\(|\blisten\b[^\n]*from\s+'[./]*bridge\.js'/
    const direct = sources(src).filter((file) => !own.has(file) && listens.test(readFileSync(file, 'utf8')))
    expect(direct.map((file) => path.relative(src, file))).toEqual([])
  })
})
