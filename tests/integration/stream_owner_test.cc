// A stream writes only into the cache of the user it was started for, so a stream that outlives
// a change of account cannot fill the next user's cache.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/feed/message_db.h"
#include "app/feed/stream.h"
#include "app_fixture.h"

namespace velmora::testing {
namespace {

class StreamOwnerTest : public AppTest {};

TEST_F(StreamOwnerTest, EventsGoOnlyIntoTheOwnersCache) {
  write_settings(signed_in_settings("http://127.0.0.1:1", "t", "alice"));
  start();
  const std::string alice = "alice";
  const std::string bob = "bob";
  std::int64_t last_id = 0;

  handle_stream_event(app, nlohmann::json::parse(R"({"id":1,"title":"for bob"})"), last_id, nullptr,
                      &bob);
  handle_stream_event(app, nlohmann::json::parse(R"({"id":2,"title":"for alice"})"), last_id,
                      nullptr, &alice);

  auto db = state().db.lock();
  ASSERT_TRUE(*db);
  EXPECT_TRUE(is_cache_of(**db, home.data_dir(), "alice"));
  EXPECT_FALSE(is_cache_of(**db, home.data_dir(), "bob"));
  EXPECT_EQ(load_cached_message(**db, 1).value(), std::nullopt);
  ASSERT_TRUE(load_cached_message(**db, 2).value());
}

}  // namespace
}  // namespace velmora::testing
