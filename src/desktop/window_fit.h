#pragma once

// Where a window may go on a monitor, decided without a display: sizes and positions in the
// logical (application) pixels GTK works in. A window's frame is the window manager's border
// and title bar around the client area the program sizes.

namespace velmora::desktop {

struct FitSize {
  int width = 0;
  int height = 0;
  bool operator==(const FitSize&) const = default;
};

struct FitPoint {
  int x = 0;
  int y = 0;
  bool operator==(const FitPoint&) const = default;
};

struct FitArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct FrameInsets {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const FrameInsets&) const = default;
};

// The largest client size whose frame fits in `work`, never below 1 x 1.
FitSize largest_client(const FrameInsets& frame, const FitArea& work);

// `requested`, shrunk where it (with its frame) would not fit in `work`; each side at least 1.
FitSize fit_client(FitSize requested, const FrameInsets& frame, const FitArea& work);

// The frame's top left corner that centres a client of `client` size, frame included, in
// `work`. A frame larger than the work area keeps its top left corner on it.
FitPoint centred_frame(FitSize client, const FrameInsets& frame, const FitArea& work);

// The frame's top left corner moved as little as possible from `frame_at` so that the whole
// frame is inside `work`; a frame larger than the work area keeps its top left corner on it.
FitPoint frame_kept_inside(FitPoint frame_at, FitSize client, const FrameInsets& frame,
                           const FitArea& work);

}  // namespace velmora::desktop
