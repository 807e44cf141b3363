#pragma once

#include <webkit2/webkit2.h>

namespace velmora::desktop {

// Answers the page's file pickers (<input type=file>) of `view` with GTK's own file dialog, modal
// over the view's window and limited to the types the picker accepts.
void answer_file_choosers(WebKitWebView* view);

}  // namespace velmora::desktop
