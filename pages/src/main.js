// Main window entry: marks the platform before anything renders, then mounts the root.
import { createApp } from 'vue'
import App from './App.vue'
import { markPlatform } from './platform.js'

markPlatform()
createApp(App).mount('#app')
