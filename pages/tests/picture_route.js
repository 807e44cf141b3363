// The address a message picture is shown from: the program's picture route with the picture's
// own address, as the native side reads it back.
export const viaPictureRoute = (address) => `/picture?src=${encodeURIComponent(address)}`
