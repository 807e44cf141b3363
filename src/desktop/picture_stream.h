#pragma once

// The body of a picture that is still on its way. WebKit learns that a page no longer wants what
// a scheme request loads only through the read of the answer's stream: it cancels that read. So
// the picture route answers at once with this stream, whose first read waits for the picture;
// a cancelled read tells the fetcher to stop. Free of WebKit; used on the thread that runs the
// default main context.

#include <gio/gio.h>

#include <functional>
#include <string>

namespace velmora::desktop {

// A new stream (a reference for the caller) whose reads wait until `picture_stream_supply` or
// `picture_stream_fail`. `on_cancel` runs once, on the main context, when a waiting read is
// cancelled before either came.
GInputStream* picture_stream_new(std::function<void()> on_cancel);

// The stream's bytes: waiting reads get them, and its end after them.
void picture_stream_supply(GInputStream* stream, GBytes* bytes);

// Reads fail with `why` (G_IO_ERROR_INVALID_DATA).
void picture_stream_fail(GInputStream* stream, const std::string& why);

}  // namespace velmora::desktop
