// Deployment values of the sign-in screen. The page keeps its own copy of the default server
// address; it is the same built-in value the native side falls back to.
export const DEFAULT_SERVER_URL = 'https://news.orbenic.net'

// The operator's website registration line in the sign-in footer and the registry it opens.
export const SITE_REGISTRATION_TEXT = '京ICP备2024000000号-1'
export const SITE_REGISTRY_URL = 'https://beian.miit.gov.cn/'

// The brand picture's alternative text: the product name and its Latin brand line.
export const BRAND_ALT = 'Velmora Realtime News'
