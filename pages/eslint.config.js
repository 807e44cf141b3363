import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import prettier from 'eslint-config-prettier/flat'
import noSilentCatch from './eslint/no_silent_catch.js'

export default [
  { ignores: ['dist/**', 'node_modules/**', 'public/**'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/strongly-recommended'],
  {
    files: ['**/*.{js,vue}'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    plugins: { velmora: { rules: { 'no-silent-catch': noSilentCatch } } },
    rules: {
      'velmora/no-silent-catch': 'error',
      // A leading underscore names what is taken only to be left out (`{ class: _c, ...rest }`).
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true }],
      // The forms hand their reactive field object to the shared field groups, which fill it in;
      // only replacing a prop outright is a fault.
      'vue/no-mutating-props': ['error', { shallowOnly: true }],
      // The one sidebar of a one-window program.
      'vue/multi-word-component-names': ['error', { ignores: ['Sidebar'] }],
    },
  },
  {
    files: ['*.config.js'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    files: ['src/**/*.worker.js'],
    languageOptions: { globals: { ...globals.worker } },
  },
  {
    files: ['tests/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    // Stand-ins for real components: several to a file, with untyped props.
    rules: { 'vue/one-component-per-file': 'off', 'vue/require-prop-types': 'off' },
  },
  // Layout is Prettier's: the stylistic Vue rules it covers are off.
  prettier,
]
