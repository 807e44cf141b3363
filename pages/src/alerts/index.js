// Everything of the alerts by name, for callers that want one import.
export * from './prefs.js'
export * from './sounds.js'
export * from './chain.js'
