#pragma once

// What the link opener hands to the desktop, decided without a display: a pure check of the URL
// text a page asks to open.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// Why the link opener refuses `url`, or none when it may be opened. Refused: any scheme but
// http, https, mailto and tel (as open_url_refusal says); a URL that GLib's URI parser does not
// take; any control character or white space in the text (a desktop handler may split its
// command line there); any Unicode format character (general category Cf: direction marks,
// zero-width characters, the byte order mark), written or percent-encoded, with which the
// address shown differs from the one opened; an http or https URL without a host; and a mailto
// URL with a fragment, a ";" in its query or an `attach` or `attachment` parameter, with which
// mail programs attach a local file to the message.
std::optional<std::string> link_refusal(std::string_view url);

}  // namespace velmora::desktop
