#include "desktop/notification_text.h"

#include <gtest/gtest.h>

#include <utility>

namespace velmora::desktop {
namespace {

TEST(NotificationBodyMarkup, WritesMarkupCharactersAsEntities) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"新消息：今天 3 点开会", "新消息：今天 3 点开会"},
      {"<b>粗体</b> & more", "&lt;b&gt;粗体&lt;/b&gt; &amp; more"},
      {"<a href=\"https://evil.example\">点这里</a>",
       "&lt;a href=\"https://evil.example\"&gt;点这里&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=\"file:///etc/passwd\"/&gt;"},
      // An entity already in the text stays text rather than becoming its character.
      {"&lt;b&gt;", "&amp;lt;b&amp;gt;"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"quotes \" and ' stay", "quotes \" and ' stay"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(notification_body_markup(text), want) << text;
}

}  // namespace
}  // namespace velmora::desktop
