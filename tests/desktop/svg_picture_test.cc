/*
 * Tests draw_svg and scale_picture, which run an external raster program (path from
 * VELMORA_SVG_RASTER) and answer with a small SVG that wraps a single PNG. read_answer parses that
 * answer to the byte and checks the embedded PNG with check_picture, giving the layout size and
 * the raster size to compare. The generated inputs cover plain sizing, the pixel bound, expanding
 * entities, deep nesting, chains of use references, large embedded rasters and many elements.
 * Every drawing must end within time_limit plus one second, an abort must stop it early, and a
 * missing or failing program must refuse the picture.
 */
#include "desktop/svg_picture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/task_runtime.h"
#include "desktop/picture_check.h"
#include "desktop/png_fixture.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSvgOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" )";

std::string base64(const std::string& bytes) {
  // g_base64_encode gives newly allocated text; it is copied out and then freed.
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Entities ten levels deep, each ten of the one below: ten billion "lol"s.
std::string entity_bomb() {
  // Each entity a1 to a9 is written as ten references to the one below, and the SVG's text uses
  // a9.
  std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a0 \"lol\">\n";
  for (int level = 1; level < 10; ++level) {
    out += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) out += "&a" + std::to_string(level - 1) + ";";
    out += "\">\n";
  }
  return out + "]>\n" + kSvgOpen + R"(width="200" height="100"><text y="20">&a9;</text></svg>)";
}

std::string rasters_inside(int count) {
  // Every <image> embeds the same data URI, so the SVG text grows by one full copy per image.
  const std::string href = "data:image/png;base64," + base64(white_png(16000));
  std::string out = kSvgOpen + R"(width="600" height="300">)";
  for (int i = 0; i < count; ++i) {
    out += R"(<image width="300" height="150" href=")" + href + R"("/>)";
  }
  return out + "</svg>";
}

std::string many_elements(int count) {
  std::string out = kSvgOpen + R"(width="600" height="300">)";
  for (int i = 0; i < count; ++i) {
    // Rects are placed by index: x = i % 600 and y = i / 600 % 300. For example, i = 1234 gives x
    // 34, y 2.
    out += "<rect x=\"" + std::to_string(i % 600) + "\" y=\"" + std::to_string(i / 600 % 300) +
           "\" width=\"2\" height=\"2\"/>";
  }
  return out + "</svg>";
}

// Ten levels of ten references each.
std::string use_bomb() {
  std::string defs = R"(<circle id="u0" r="1"/>)";
  for (int level = 1; level < 10; ++level) {
    defs += "<g id=\"u" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) defs += "<use href=\"#u" + std::to_string(level - 1) + "\"/>";
    defs += "</g>";
  }
  // The last <use> of u9 stands for 10^9 copies of the circle u0, through nine levels of ten.
  return kSvgOpen + R"(width="600" height="300"><defs>)" + defs +
         R"(</defs><use href="#u9"/></svg>)";
}

std::string nested_groups(int depth) {
  std::string out = kSvgOpen + R"(width="600" height="300">)";
  // `depth` groups, each with opacity 0.99, wrap a single full-size rect.
  for (int i = 0; i < depth; ++i) out += R"(<g opacity="0.99">)";
  out += R"(<rect width="600" height="300"/>)";
  for (int i = 0; i < depth; ++i) out += "</g>";
  return out + "</svg>";
}

// What the test service serves as covers.
const std::string kCover =
    kSvgOpen + R"s(width="640" height="320"><defs><linearGradient id="g" x1="0" y1="0" )s"
               R"s(x2="1" y2="1"><stop offset="0" stop-color="#d4881a"/><stop )s"
               R"s(offset="1" stop-color="#7a4b0c"/></linearGradient></defs><rect )s"
               R"s(width="640" height="320" fill="url(#g)"/><text x="40" y="180" )s"
               R"s(font-size="56" fill="#fff">市场早报</text></svg>)s";

const std::string kAnimated =
    kSvgOpen + R"s(width="600" height="300"><filter id="f"><feTurbulence baseFrequency="0.01" )s"
               R"s(numOctaves="8"><animate attributeName="baseFrequency" values="0.01;0.05;0.01" )s"
               R"s(dur="2s" repeatCount="indefinite"/></feTurbulence></filter><rect width="600" )s"
               R"s(height="300" filter="url(#f)"/></svg>)s";

std::optional<std::filesystem::path> raster_program() {
  // This always returns a path, built from the compile-time VELMORA_SVG_RASTER.
  return std::filesystem::path(VELMORA_SVG_RASTER);
}

// width and height come from the answer's outer svg attributes; the raster fields come from the
// decoded PNG itself.
struct Drawn {
  std::optional<double> width;  // the answer's own size, none when it gives only a ratio
  std::optional<double> height;
  std::uint64_t raster_width = 0;
  std::uint64_t raster_height = 0;
};

// Reads `text` from `at` up to `end`, moving past both; none when `at` does not hold `head`.
std::optional<std::string> field(const std::string& text, std::size_t& at, const std::string& head,
                                 char end) {
  // On success `at` lands one past `end`. The callers' ++at then skips the single space between
  // attributes.
  if (text.compare(at, head.size(), head) != 0) return std::nullopt;
  const std::size_t from = at + head.size();
  const std::size_t stop = text.find(end, from);
  if (stop == std::string::npos) return std::nullopt;
  at = stop + 1;
  return text.substr(from, stop - from);
}

// The answer read back: it must be exactly the small SVG that holds one PNG.
std::optional<Drawn> read_answer(const std::string& svg) {
  // The accepted layout is strict. It opens with the svg tag and namespace, then an optional width
  // and height pair, then viewBox "0 0 w h", then an image whose width and height equal that view
  // box, then a base64 PNG href, then "/></svg>" exactly. Any other spacing or order gives
  // nullopt.
  std::size_t at = 0;
  if (!field(svg, at, R"(<svg xmlns="http://www.w3.org/2000/svg")", ' ')) return std::nullopt;
  Drawn drawn;
  // When width is there, height must follow it directly, or the answer is refused.
  if (const auto width = field(svg, at, "width=\"", '"')) {
    const auto height = field(svg, ++at, "height=\"", '"');
    if (!height) return std::nullopt;
    drawn.width = std::stod(*width);
    drawn.height = std::stod(*height);
    ++at;
  }
  const auto view_box = field(svg, at, "viewBox=\"0 0 ", '"');
  const auto image_width = field(svg, ++at, "<image width=\"", '"');
  const auto image_height = field(svg, ++at, "height=\"", '"');
  const auto png = field(svg, ++at, "href=\"data:image/png;base64,", '"');
  if (!view_box || !image_width || !image_height || !png || svg.substr(at) != "/></svg>" ||
      *view_box != *image_width + " " + *image_height) {
    return std::nullopt;
  }
  gsize size = 0;
  guchar* decoded = g_base64_decode(png->c_str(), &size);
  const std::string bytes(reinterpret_cast<const char*>(decoded), size);
  g_free(decoded);
  // The PNG's real pixel size must match the image's width and height attributes as text.
  const auto info = check_picture(bytes, "", PictureLimits{});
  if (!info || info->format != PictureFormat::kPng || std::to_string(info->width) != *image_width ||
      std::to_string(info->height) != *image_height) {
    return std::nullopt;
  }
  drawn.raster_width = info->width;
  drawn.raster_height = info->height;
  return drawn;
}

TEST(DrawSvg, HandsOnlyABoundedStillRasterOfThePictureAndEndsWhatCostsTooMuch) {
  struct Case {
    const char* name;
    std::string svg;
    // What is shown: the size the page lays out and the raster's; none: refused.
    std::optional<Drawn> shown;
  };
  // The cover is 640 x 320 and is expected as a 680 x 340 raster, keeping its 2:1 shape. The 10 x
  // 100000 picture is cut to 16384 rows, and its width 10 × 16384 / 100000 ≈ 1.6 rounds to 2.
  const Case cases[] = {
      {"the test service's cover", kCover, Drawn{640, 320, 680, 340}},
      {"a picture with only a view box", kSvgOpen + R"(viewBox="0 0 40 10"/>)",
       Drawn{std::nullopt, std::nullopt, 680, 170}},
      {"a picture with neither size nor view box", kSvgOpen + "/>", Drawn{300, 150, 300, 150}},
      {"a picture taller than the pixel bound", kSvgOpen + R"(width="10" height="100000"/>)",
       Drawn{10, 100000, 2, 16384}},
      {"an endlessly animated turbulence", kAnimated, Drawn{600, 300, 680, 340}},
      {"entities nested ten deep", entity_bomb(), std::nullopt},
      {"elements nested a thousand deep", nested_groups(1000), std::nullopt},
      {"ten billion references", use_bomb(), std::nullopt},
      {"not an SVG", "<html><body>hi</body></html>", std::nullopt},
  };
  const SvgRaster raster{.program = raster_program()};
  for (const Case& c : cases) {
    const auto t0 = Clock::now();
    const auto answer = draw_svg(c.svg, raster);
    // The time bound is checked for refused cases too, so a refusal must also come within the
    // limit.
    EXPECT_LT(Clock::now() - t0, raster.time_limit + 1s) << c.name;
    // ASSERT_EQ ends the whole test at the first case whose refusal differs, and it prints the
    // answer's start or the error.
    ASSERT_EQ(answer.has_value(), c.shown.has_value())
        << c.name << ": " << (answer ? answer->substr(0, 200) : answer.error());
    if (!answer) continue;
    const auto drawn = read_answer(*answer);
    ASSERT_TRUE(drawn) << c.name << ": " << answer->substr(0, 300);
    EXPECT_EQ(drawn->width, c.shown->width) << c.name;
    EXPECT_EQ(drawn->height, c.shown->height) << c.name;
    EXPECT_EQ(drawn->raster_width, c.shown->raster_width) << c.name;
    EXPECT_EQ(drawn->raster_height, c.shown->raster_height) << c.name;
    // Every shown raster must stay within the pixel bound, whatever the picture asked for.
    EXPECT_LE(drawn->raster_width * drawn->raster_height, raster.max_pixels) << c.name;
  }
}

// What takes the drawing seconds or gigabytes ends within its bounds; whether a picture cut short
// shows (without what was too large) or not is the drawing's affair.
TEST(DrawSvg, BoundsTheTimeAndMemoryOfPicturesThatAskForTooMuch) {
  struct Case {
    const char* name;
    std::string svg;
  };
  const Case cases[] = {
      {"a 16000 x 16000 raster inside", rasters_inside(1)},
      {"four of them", rasters_inside(4)},
      {"100,000 elements", many_elements(100'000)},
  };
  const SvgRaster raster{.program = raster_program()};
  for (const Case& c : cases) {
    const auto t0 = Clock::now();
    const auto answer = draw_svg(c.svg, raster);
    EXPECT_LT(Clock::now() - t0, raster.time_limit + 1s) << c.name;
    // A refusal is accepted here. Only an answer that is shown must be well formed and within
    // max_pixels.
    if (answer) {
      const auto drawn = read_answer(*answer);
      ASSERT_TRUE(drawn) << c.name;
      EXPECT_LE(drawn->raster_width * drawn->raster_height, raster.max_pixels) << c.name;
    }
  }
}

TEST(DrawSvg, TheScaleAndTheBoxSetTheRaster) {
  const SvgRaster sharp{.program = raster_program(), .box_width = 200, .scale = 2};
  // A box 200 wide at scale 2 gives a 400-wide raster of the 640 x 320 cover, so 400 x 200, while
  // the layout width stays 640. value() throws if the drawing is refused.
  const auto drawn = read_answer(draw_svg(kCover, sharp).value());
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->raster_width, 400u);
  EXPECT_EQ(drawn->raster_height, 200u);
  EXPECT_EQ(drawn->width, 640);
}

TEST(DrawSvg, AnAbortEndsTheDrawingAtOnceAndNoProgramRefusesEverySvg) {
  AbortState abort;
  // The abort comes from another thread 300 ms into a drawing that would take far longer, and the
  // whole call must end within 1500 ms.
  std::thread aborter([&] {
    std::this_thread::sleep_for(300ms);
    abort.abort();
  });
  const auto t0 = Clock::now();
  const auto answer = draw_svg(use_bomb(), SvgRaster{.program = raster_program()}, &abort);
  aborter.join();
  EXPECT_FALSE(answer);
  EXPECT_LT(Clock::now() - t0, 1500ms);

  // An SvgRaster with no program refuses even the cover.
  EXPECT_FALSE(draw_svg(kCover, SvgRaster{}));
  // A program that ends without reading: the picture fails, the writes to it raise no signal.
  EXPECT_FALSE(draw_svg(many_elements(100'000),
                        SvgRaster{.program = std::filesystem::path("/bin/true")}));
  // A path that does not exist fails as well.
  EXPECT_FALSE(draw_svg(kCover, SvgRaster{.program = std::filesystem::path("/nonexistent/svg")}));
}

// A still picture far larger than it is shown reaches the page as a raster as wide as it is shown
// (times the screen's scale), laid out at the picture's own size; a file that is not what it is
// named as, or a format not scaled here, is refused.
TEST(ScalePicture, AStillPictureLargerThanShownIsScaledToTheWidthShown) {
  // The picture is a 6000 x 6000 white PNG in a box 680 wide. The raster is 680 × scale on each
  // side, while the layout stays 6000.
  struct Case {
    const char* name;
    std::string format;
    double scale;
    std::optional<Drawn> shown;
  };
  const std::string picture = white_png(6000);
  const Case cases[] = {
      {"36 megapixels shown 680 wide", "png", 1, Drawn{6000, 6000, 680, 680}},
      {"on a screen of scale 2", "png", 2, Drawn{6000, 6000, 1360, 1360}},
      {"named as another format", "jpeg", 1, std::nullopt},
      {"a format not scaled here", "webp", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const SvgRaster raster{.program = raster_program(), .box_width = 680, .scale = c.scale};
    const auto answer = scale_picture(picture, c.format, raster);
    ASSERT_EQ(answer.has_value(), c.shown.has_value())
        << c.name << ": " << (answer ? answer->substr(0, 200) : answer.error());
    if (!answer) continue;
    const auto drawn = read_answer(*answer);
    ASSERT_TRUE(drawn) << c.name << ": " << answer->substr(0, 300);
    EXPECT_EQ(drawn->width, c.shown->width) << c.name;
    EXPECT_EQ(drawn->height, c.shown->height) << c.name;
    EXPECT_EQ(drawn->raster_width, c.shown->raster_width) << c.name;
    EXPECT_EQ(drawn->raster_height, c.shown->raster_height) << c.name;
  }
}

}  // namespace
}  // namespace velmora::desktop
