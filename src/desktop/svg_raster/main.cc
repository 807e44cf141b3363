// velmora-svg-raster: draws one SVG message picture into a PNG of bounded size, in a process of
// its own that the program starts for each picture (svg_picture.h). An SVG is a program of
// sorts: entities that expand, rasters held inside, filters, thousands of elements, animation.
// Drawn here, whatever it asks for costs at most this process's time and memory, which it bounds
// itself before it reads anything, and the web view only ever gets the still picture.
//
// It also scales a large still picture (png, jpeg, gif, bmp or ico, named by FORMAT) down to the
// width it is shown at, so that the web view never decodes more pixels than it shows: its
// decoder runs here, bounded the same way, and the web view gets the smaller raster.
//
// usage: velmora-svg-raster BOX_WIDTH SCALE MAX_PIXELS [FORMAT] < picture > answer
//   BOX_WIDTH   the widest the picture is shown, in CSS pixels
//   SCALE       device pixels per CSS pixel
//   MAX_PIXELS  the most pixels the raster may have
//   FORMAT      the picture is a raster of that format, not an SVG
// Answers one line "CSS_WIDTH CSS_HEIGHT RASTER_WIDTH RASTER_HEIGHT" (the picture's own size in
// CSS pixels, "- -" for a picture that gives only a ratio), then the PNG. Exits 1 with a
// reason on stderr when the picture cannot be drawn.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <librsvg/rsvg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The most this process may use: an address space that holds a few surfaces of the largest
// raster and the libraries, and seconds of processor time. The program also ends it by the
// clock (svg_picture.cc), for time spent waiting.
constexpr rlim_t kAddressSpace = rlim_t{768} << 20;
constexpr rlim_t kCpuSeconds = 4;
// The largest picture file the program fetches, and one byte to know it was more.
constexpr std::size_t kMaxInput = (std::size_t{16} << 20) + 1;

// WebKit's size for a picture that gives neither a size nor a ratio.
constexpr double kDefaultWidth = 300;
constexpr double kDefaultHeight = 150;
constexpr double kMaxSide = 16384;

int fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return 1;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return setrlimit(resource, &value) == 0;
}

bool bound_this_process() {
  // Ends with the program, should the program end first.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // It writes no files: a write a library tries (a font cache) fails instead of ending it.
  std::signal(SIGXFSZ, SIG_IGN);
  return limit(RLIMIT_AS, kAddressSpace, kAddressSpace) &&
         limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1) && limit(RLIMIT_FSIZE, 0, 0) &&
         limit(RLIMIT_CORE, 0, 0);
}

bool read_number(const char* text, double& out) {
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
  return ec == std::errc() && end == view.data() + view.size() && std::isfinite(out) && out > 0;
}

bool read_all(std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() >= kMaxInput) return false;
  }
}

cairo_status_t write_out(void* /*closure*/, const unsigned char* data, unsigned int length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, length);
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

std::string side_text(bool known, double value) {
  if (!known) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

gboolean write_piece(const gchar* data, gsize length, GError** /*error*/, gpointer /*closure*/) {
  return write_out(nullptr, reinterpret_cast<const unsigned char*>(data),
                   static_cast<unsigned int>(length)) == CAIRO_STATUS_SUCCESS;
}

// The raster's size: as wide as it is shown at most, in device pixels, within `max_pixels`.
struct Fit {
  double box;  // device pixels
  double max_pixels;
  int own_width = 0;  // the file's own size, as the decoder found it
  int own_height = 0;
};

void fit_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  Fit& fit = *static_cast<Fit*>(data);
  fit.own_width = width;
  fit.own_height = height;
  if (width <= 0 || height <= 0) return;
  double w = std::min<double>(width, fit.box);
  double h = w * height / width;
  if (w * h > fit.max_pixels) {
    const double shrink = std::sqrt(fit.max_pixels / (w * h));
    w *= shrink;
    h *= shrink;
  }
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::floor(w))),
                             std::max(1, static_cast<int>(std::floor(h))));
}

// A still picture scaled down to the width it is shown at; its own size, as its orientation
// shows it, stays its size on the page.
int scale_raster(const std::string& bytes, const char* format, double box, double max_pixels) {
  const std::string_view kind(format);
  if (kind != "png" && kind != "jpeg" && kind != "gif" && kind != "bmp" && kind != "ico") {
    return fail("not a format that is scaled here");
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &error);
  if (loader == nullptr) return fail(error != nullptr ? error->message : "no decoder");
  Fit fit{.box = box, .max_pixels = max_pixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(fit_size), &fit);
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                               &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    return fail(error != nullptr ? error->message : "the picture cannot be read");
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (decoded == nullptr) return fail("the picture cannot be read");
  // Turned as the file says (as the web view would show it), its own size with it.
  const char* option = gdk_pixbuf_get_option(decoded, "orientation");
  const std::string_view orientation = option != nullptr ? option : "";
  const bool turned = orientation == "5" || orientation == "6" || orientation == "7" ||
                      orientation == "8";
  const int css_width = turned ? fit.own_height : fit.own_width;
  const int css_height = turned ? fit.own_width : fit.own_height;
  GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(decoded);
  if (oriented == nullptr || css_width <= 0 || css_height <= 0) return fail("no memory to scale");
  const int raster_width = gdk_pixbuf_get_width(oriented);
  const int raster_height = gdk_pixbuf_get_height(oriented);
  if (double(raster_width) * raster_height > max_pixels) return fail("the picture is too large");
  const std::string head = std::to_string(css_width) + " " + std::to_string(css_height) + " " +
                           std::to_string(raster_width) + " " + std::to_string(raster_height) +
                           "\n";
  if (write_out(nullptr, reinterpret_cast<const unsigned char*>(head.data()),
                static_cast<unsigned int>(head.size())) != CAIRO_STATUS_SUCCESS ||
      !gdk_pixbuf_save_to_callback(oriented, write_piece, nullptr, "png", &error, nullptr)) {
    return fail("the picture cannot be written");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bound_this_process()) return fail("cannot bound the process");
  double box_width = 0;
  double scale = 0;
  double max_pixels = 0;
  if ((argc != 4 && argc != 5) || !read_number(argv[1], box_width) ||
      !read_number(argv[2], scale) || !read_number(argv[3], max_pixels)) {
    return fail("usage: velmora-svg-raster BOX_WIDTH SCALE MAX_PIXELS [FORMAT]");
  }
  std::string svg;
  if (!read_all(svg)) return fail("the picture is too large or cannot be read");
  if (argc == 5) return scale_raster(svg, argv[4], box_width * scale, max_pixels);

  GError* error = nullptr;
  // No base address: the picture can reach nothing outside itself but data: addresses.
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()),
                                                 svg.size(), &error);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "not an SVG picture");
    return 1;
  }
  rsvg_handle_set_dpi(handle, 96);

  // The picture's own size, where it gives one in absolute units; else the ratio of its view box.
  double css_width = 0;
  double css_height = 0;
  bool sized = rsvg_handle_get_intrinsic_size_in_pixels(handle, &css_width, &css_height) &&
               css_width > 0 && css_height > 0;
  gboolean has_width = FALSE;
  gboolean has_height = FALSE;
  gboolean has_view_box = FALSE;
  RsvgLength width_length{};
  RsvgLength height_length{};
  RsvgRectangle view_box{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width_length, &has_height,
                                       &height_length, &has_view_box, &view_box);
  double ratio = 0;  // height over width
  if (sized) {
    ratio = css_height / css_width;
  } else if (has_view_box && view_box.width > 0 && view_box.height > 0) {
    ratio = view_box.height / view_box.width;
  }

  // Drawn as wide as it is shown at most, in device pixels; a picture without a ratio has
  // WebKit's default size, and is drawn at it.
  double width = box_width * scale;
  double height = width * ratio;
  if (ratio <= 0 || !std::isfinite(ratio)) {
    sized = true;
    css_width = kDefaultWidth;
    css_height = kDefaultHeight;
    width = kDefaultWidth * scale;
    height = kDefaultHeight * scale;
  }
  if (width * height > max_pixels) {
    const double shrink = std::sqrt(max_pixels / (width * height));
    width *= shrink;
    height *= shrink;
  }
  // No side past what a surface holds; the ratio stays.
  const double longest = std::max(width, height);
  if (longest > kMaxSide) {
    width *= kMaxSide / longest;
    height *= kMaxSide / longest;
  }
  const int raster_width = std::max(1, static_cast<int>(std::lround(width)));
  const int raster_height = std::max(1, static_cast<int>(std::lround(height)));
  if (double(raster_width) * raster_height > max_pixels) return fail("the picture is too large");

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, raster_width,
                                                        raster_height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return fail("no memory to draw");
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, double(raster_width), double(raster_height)};
  if (!rsvg_handle_render_document(handle, cr, &viewport, &error)) {
    std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "the picture cannot be drawn");
    return 1;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  const std::string head = side_text(sized, css_width) + " " + side_text(sized, css_height) + " " +
                           std::to_string(raster_width) + " " + std::to_string(raster_height) +
                           "\n";
  if (write_out(nullptr, reinterpret_cast<const unsigned char*>(head.data()),
                static_cast<unsigned int>(head.size())) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_write_to_png_stream(surface, write_out, nullptr) != CAIRO_STATUS_SUCCESS) {
    return fail("the picture cannot be written");
  }
  return 0;
}
