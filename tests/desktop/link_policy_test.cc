#include "desktop/link_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::desktop {
namespace {

TEST(LinkRefusal, OpensOrdinaryLinks) {
  for (const char* url : {
           "https://example.com/",
           "http://example.com/a?b=c#d",
           "HTTPS://Example.com/%E4%B8%AD",
           "https://例子.测试/路径",
           "mailto:editor@example.com",
           "mailto:editor@example.com?subject=Hello%20there&body=a%0Ab",
           "mailto:?to=a@example.com&cc=b@example.com",
           "tel:+86-10-1234-5678",
           "mailto:a@example.com,b@example.com?subject=%E4%BD%A0%E5%A5%BD",
           "https://example.com/%FF%FE%00",
       }) {
    EXPECT_EQ(link_refusal(url), std::nullopt) << url;
  }
}

// Each of these was handed to the desktop before: a control character or white space that a
// handler's command line splits on, a file attached to a mail, or no URL at all.
TEST(LinkRefusal, RefusesWhatAHandlerCouldMisread) {
  for (const std::string& url : {
           std::string("https://example.com/a b"),
           std::string("https://example.com/\ta"),
           std::string("https://example.com/a\nb"),
           std::string("https://example.com/a\rb"),
           std::string("https://example.com/a\x7f"),
           std::string("https://example.com/a\0b", 23),
           std::string("https://example.com/a\xC2\x85"),      // NEL
           std::string("https://example.com/a\xC2\xA0"),      // no-break space
           std::string("https://example.com/a\xE2\x80\xA8"),  // line separator
           std::string("https://example.com/a\xE3\x80\x80"),  // ideographic space
           std::string("https://example.com/a\xFF"),          // not UTF-8
           std::string("mailto:a@example.com?attach=/home/u/.ssh/id_rsa"),
           std::string("mailto:a@example.com?subject=x&ATTACH=%2Fetc%2Fpasswd"),
           std::string("mailto:a@example.com?att%61ch=/etc/passwd"),
           std::string("mailto:a@example.com?attachment=file:///etc/passwd"),
           std::string("https:"),
           std::string("http:///path-without-host"),
           std::string("https://exa mple.com/"),
           std::string("https://[::1/"),
           std::string("file:///etc/passwd"),
           // Format characters make the address shown differ from the one opened.
           std::string("https://e.invalid/\u202Eexe.png"),  // right-to-left override
           std::string("https://e.invalid/a\u2067b"),       // right-to-left isolate
           std::string("https://e.invalid/a\u200Bb"),       // zero-width space
           std::string("https://e.invalid/a\uFEFFb"),       // byte order mark
           std::string("https://e.invalid/a\u00ADb"),       // soft hyphen
           std::string("https://\u200Be.invalid/"),
           std::string("https://e.invalid/%E2%80%AEexe.png"),
           std::string("https://e.invalid/a?b=%e2%81%a7"),
           std::string("mailto:a@example.com?subject=%EF%BB%BF"),
           // Mail links: what follows "#" or ";" each mail program reads its own way.
           std::string("mailto:a@example.com#?attach=/etc/passwd"),
           std::string("mailto:a@example.com#"),
           std::string("mailto:a@example.com?subject=x;attach=/etc/passwd"),
           std::string("mailto:a@example.com?subject=x;"),
       }) {
    EXPECT_EQ(link_refusal(url), "Not allowed to open url " + url) << url;
  }
}

}  // namespace
}  // namespace velmora::desktop
