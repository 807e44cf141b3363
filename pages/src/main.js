// Main window entry: marks the platform and applies the default theme before anything renders,
// then boots the root component.
import { markPlatform } from './platform.js'
import { applyTheme, currentTheme } from './theme/theme.js'
import './theme/styles.css'
import { bootApp } from './session/boot.js'
import App from './session/App.vue'

markPlatform()
applyTheme(currentTheme.value)
bootApp(App)
