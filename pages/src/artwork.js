// The product's artwork. The files live in public/assets/ under fixed names, so the native side
// (window and tray icons) and every page refer to the same paths.
export const iconUrl = '/assets/icon.png' // 512 x 512
export const brandLockupUrl = '/assets/brand-lockup.png' // 463 x 128, logo and product name
