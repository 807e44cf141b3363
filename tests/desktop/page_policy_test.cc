#include "desktop/page_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "support/page_contract.h"

namespace velmora::desktop {
namespace {

struct CallCase {
  const char* window;
  const char* command;
  std::optional<std::string> refusal;
};

TEST(CallRefusal, GrantsFacilitiesByWindowAndNothingToTheSplash) {
  const CallCase cases[] = {
      {"main", "get_session", std::nullopt},
      {"main", "no_such_command", std::nullopt},  // the dispatcher answers "not found"
      {"bubble", "plugin:window|start_dragging", std::nullopt},
      {"bubble-toast", "plugin:notification|notify", std::nullopt},
      {"main", "plugin:opener|open_url", std::nullopt},
      {"main", "plugin:notification|permission", std::nullopt},
      {"main", "plugin:notification|request_permission", std::nullopt},
      {"main", "plugin:app|version", std::nullopt},
      {"splash", "get_session", "Command get_session not allowed on window splash"},
      {"splash", "plugin:app|version", "Command plugin:app|version not allowed on window splash"},
      {"splash", "plugin:nope|x", "Command plugin:nope|x not allowed on window splash"},
      {"main", "plugin:shell|execute", "Command plugin:shell|execute not found"},
      {"main", "plugin:", "Command plugin: not found"},
      {"main", "plugin:app|Version", "Command plugin:app|Version not found"},
      {"settings", "plugin:app|version",
       "Command plugin:app|version not allowed on window settings"},
      {"settings", "get_session", std::nullopt},
      // The updater is the main page's alone.
      {"main", "plugin:updater|check", std::nullopt},
      {"main", "plugin:updater|download_and_install", std::nullopt},
      {"main", "plugin:updater|release", std::nullopt},
      {"bubble", "plugin:updater|check",
       "Command plugin:updater|check not allowed on window bubble"},
      {"bubble-toast", "plugin:updater|download_and_install",
       "Command plugin:updater|download_and_install not allowed on window bubble-toast"},
      {"splash", "plugin:updater|release",
       "Command plugin:updater|release not allowed on window splash"},
      {"main", "plugin:updater|install", "Command plugin:updater|install not found"},
      // So are the message pictures.
      {"main", "plugin:picture|drop", std::nullopt},
      {"bubble", "plugin:picture|drop", "Command plugin:picture|drop not allowed on window bubble"},
      // And the new-message sounds.
      {"main", "plugin:sound|play", std::nullopt},
      {"bubble", "plugin:sound|play", "Command plugin:sound|play not allowed on window bubble"},
      {"bubble-toast", "plugin:sound|play",
       "Command plugin:sound|play not allowed on window bubble-toast"},
  };
  for (const CallCase& c : cases) {
    EXPECT_EQ(call_refusal(c.window, c.command), c.refusal) << c.window << " " << c.command;
  }
}

// The windows the contract names, and one it does not: program commands are refused only to
// the silent windows, facilities to every window they are not granted to.
TEST(CallRefusal, FollowsTheContractsWindows) {
  const auto& contract = velmora::testing::page_contract();
  auto windows = velmora::testing::contract_strings(contract, "windows");
  windows.push_back("settings");
  const auto silent = velmora::testing::contract_strings(contract, "silentWindows");
  const auto listed = [](const std::vector<std::string>& list, const std::string& window) {
    return std::ranges::find(list, window) != list.end();
  };
  const auto expect_refusal = [](const std::string& window, const std::string& name, bool refused) {
    const auto refusal = call_refusal(window, name);
    if (refused) {
      EXPECT_EQ(refusal, "Command " + name + " not allowed on window " + window);
    } else {
      EXPECT_EQ(refusal, std::nullopt) << window << " " << name;
    }
  };
  for (const std::string& window : windows) {
    for (const auto& command : contract.at("commands")) {
      expect_refusal(window, command.at("name"), listed(silent, window));
    }
    for (const auto& facility : contract.at("facilities")) {
      EXPECT_TRUE(facility_for(facility.at("name").get<std::string>())) << facility.at("name");
      const auto granted = velmora::testing::contract_strings(facility, "windows");
      const bool refused = listed(silent, window) || !listed(granted, window);
      expect_refusal(window, facility.at("name"), refused);
    }
  }
}

TEST(OpenUrlRefusal, AllowsOnlyWebMailAndPhoneLinks) {
  for (const char* url : {"http://example.com", "https://example.com/a?b#c", "mailto:a@b.c",
                          "tel:+8610", "HTTPS://EXAMPLE.COM"}) {
    EXPECT_EQ(open_url_refusal(url), std::nullopt) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/",
                          " http://example.com", "http:/example.com", "ftp://x", "", "https"}) {
    EXPECT_EQ(open_url_refusal(url), "Not allowed to open url " + std::string(url)) << url;
  }
}

TEST(AssetResourcePath, MapsAppAddressesIntoThePagesOnly) {
  const std::string pages = "/net/orbenic/news/pages";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"app://localhost/", pages + "/index.html"},
      {"app://localhost", pages + "/index.html"},
      {"app://localhost/bubble.html?x=1#top", pages + "/bubble.html"},
      {"app://localhost?x=1", pages + "/index.html"},
      {"app://localhost/assets/main-B4ES45uL.js", pages + "/assets/main-B4ES45uL.js"},
      {"app://localhost/assets/a%20b%E4%B8%AD.png", pages + "/assets/a b\xE4\xB8\xAD.png"},
      {"app://localhost/assets/../../secret", std::nullopt},
      {"app://localhost/%2e%2e/secret", std::nullopt},
      {"app://localhost/./index.html", std::nullopt},
      {"app://localhost//index.html", std::nullopt},
      {"app://localhost/assets/", std::nullopt},
      {"app://localhost/a%5Cb", std::nullopt},
      {"app://localhost/a%00b", std::nullopt},
      {"app://localhost/a%2", std::nullopt},
      {"app://localhost/a%zz", std::nullopt},
      {"app://localhost.evil/index.html", std::nullopt},
      {"app://evil/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(asset_resource_path(uri), want) << uri;
}

TEST(IsAppAddress, KeepsNavigationOnTheAppOrigin) {
  EXPECT_TRUE(is_app_address("app://localhost/index.html"));
  EXPECT_TRUE(is_app_address(page_address("bubble.html")));
  EXPECT_EQ(page_address("bubble.html"), "app://localhost/bubble.html");
  EXPECT_FALSE(is_app_address("app://localhostile/index.html"));
  EXPECT_FALSE(is_app_address("https://localhost/index.html"));
  EXPECT_FALSE(is_app_address("about:blank"));
}

TEST(MayLoadPage, EachWindowLoadsOnlyItsOwnPage) {
  struct Case {
    const char* label;
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      // Each window's own page as it is first loaded, reloaded, with a query or a fragment.
      {"main", "app://localhost/index.html", true},
      {"main", "app://localhost/", true},
      {"main", "app://localhost", true},
      {"main", "app://localhost/index.html?view=feed#top", true},
      {"main", "app://localhost/%69ndex.html", true},
      {"splash", "app://localhost/splash.html", true},
      {"bubble", "app://localhost/bubble.html#drag", true},
      {"bubble-toast", "app://localhost/toast.html", true},
      // Another window's page would keep this window's grants.
      {"main", "app://localhost/splash.html", false},
      {"main", "app://localhost/bubble.html", false},
      {"main", "app://localhost/toast.html?x=index.html", false},
      {"main", "app://localhost/%73plash.html", false},
      {"main", "app://localhost/assets/index.html", false},
      {"main", "app://localhost/index.html/", false},
      {"splash", "app://localhost/index.html", false},
      {"splash", "app://localhost/", false},
      {"bubble", "app://localhost/toast.html", false},
      {"bubble-toast", "app://localhost/bubble.html", false},
      // Nothing outside the application, and nothing for a window without a page.
      {"main", "https://localhost/index.html", false},
      {"main", "app://evil/index.html", false},
      {"main", "about:blank", false},
      {"toast", "app://localhost/toast.html", false},
      {"", "app://localhost/index.html", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_load_page(c.label, c.uri), c.allowed) << c.label << " " << c.uri;
  }
}

TEST(MayLoadPage, TheDeclaredWindowsLoadTheirPages) {
  for (const WindowConfig& window : declared_windows()) {
    EXPECT_TRUE(may_load_page(window.label, page_address(window.url))) << window.label;
  }
}

TEST(ContentTypeFor, NamesTextWithItsCharsetAndMediaByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main-x.js", "text/javascript; charset=utf-8"},
      {"/assets/main-x.CSS", "text/css; charset=utf-8"},
      {"/assets/icon.png", "image/png"},
      {"/assets/splash.jpg", "image/jpeg"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/boy.mp3", "audio/mpeg"},
      {"/assets/font.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/assets.v2/README", "application/octet-stream"},
      {"/assets/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(content_type_for(path), want) << path;
}

TEST(EventPayload, IsJsonTextInValidUtf8) {
  struct Case {
    std::string_view payload;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"id":1,"title":"a \"q\" </script>  "})", R"({"id":1,"title":"a \"q\" </script>  "})"},
      {"7", "7"},
      {"", "null"},
      // Not JSON: a string, never anything the page would run.
      {"alert(1)//", R"("alert(1)//")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"\xff\xfe", "\"\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(event_payload_json(c.payload), c.want) << c.payload;
}

}  // namespace
}  // namespace velmora::desktop
