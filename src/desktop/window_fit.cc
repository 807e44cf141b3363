/*
 * Integer geometry for sizing and placing a window in a monitor's work area. The frame insets turn
 * client sizes into outer frame extents, or the work area into the largest client. Sizes are kept
 * at least 1, and frame corners are kept on the work area.
 */
#include "desktop/window_fit.h"

#include <algorithm>

namespace velmora::desktop {

namespace {

// The frame's top left corner on one axis: inside [start, start + room - extent] where the
// extent fits, else at `start`.
int kept_inside(int at, int extent, int start, int room) {
  const int last = start + room - extent;
  // E.g. start 0, room 800, extent 1000: last is -200, so the corner stays at 0 rather than clamp
  // being given a low bound above its high bound.
  if (last < start) return start;
  return std::clamp(at, start, last);
}

}  // namespace

FitSize largest_client(const FrameInsets& frame, const FitArea& work) {
  return {std::max(1, work.width - frame.left - frame.right),
          std::max(1, work.height - frame.top - frame.bottom)};
}

FitSize fit_client(FitSize requested, const FrameInsets& frame, const FitArea& work) {
  const FitSize most = largest_client(frame, work);
  return {std::clamp(requested.width, 1, most.width), std::clamp(requested.height, 1, most.height)};
}

FitPoint centred_frame(FitSize client, const FrameInsets& frame, const FitArea& work) {
  const int outer_width = client.width + frame.left + frame.right;
  const int outer_height = client.height + frame.top + frame.bottom;
  return {work.x + std::max(0, (work.width - outer_width) / 2),
          work.y + std::max(0, (work.height - outer_height) / 2)};
}

FitPoint frame_kept_inside(FitPoint frame_at, FitSize client, const FrameInsets& frame,
                           const FitArea& work) {
  return {kept_inside(frame_at.x, client.width + frame.left + frame.right, work.x, work.width),
          kept_inside(frame_at.y, client.height + frame.top + frame.bottom, work.y, work.height)};
}

}  // namespace velmora::desktop
