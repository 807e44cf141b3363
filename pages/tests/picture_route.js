// The address a message picture is shown from: the program's picture route with the picture's
// own address, as the native side reads it back.
export const viaPictureRoute = (address) => `/picture?src=${encodeURIComponent(address)}`
// The same for the account's avatar and for a QR code, each through a route of its own.
export const viaAvatarRoute = (address) => `/avatar?src=${encodeURIComponent(address)}`
export const viaQrRoute = (address) => `/qr-code?src=${encodeURIComponent(address)}`
