// Every page store under one namespace, for tests that look into several of them.
export * from '../src/feed/store.js'
export * from '../src/feed/messages.js'
export * from '../src/stores/channels.js'
export * from '../src/stores/library.js'
export * from '../src/stores/reading.js'
export * from '../src/stores/session.js'
export * from '../src/stores/storage.js'
export * from '../src/stores/ui.js'
