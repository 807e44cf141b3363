// fill_cache DATA_DIR USER ROWS: makes the message cache of USER under DATA_DIR with ROWS
// messages of typical size (the newest a minute old, one second apart, so a 30-day retention
// keeps them all), then runs the retention purge once, as the program's first start over it
// would. For the desktop start-up benchmark (desktop_bench.sh).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/feed/message_db.h"

namespace {

std::string utc_text(std::time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

velmora::Message sample(std::int64_t id, std::int64_t rows, std::time_t now) {
  const std::string n = std::to_string(id);
  velmora::Message m;
  m.id = id;
  if (const std::int64_t c = id % 13; c != 0) m.channel_id = c;
  m.title = "央行公开市场操作第 " + n + " 期：逆回购利率维持不变";
  m.body = "央行今日开展逆回购操作，中标利率与上期持平。分析人士认为流动性保持合理充裕，"
           "短期内政策利率调整的可能性不大。Markets were flat after the announcement. #" +
           n;
  if (id % 2 == 0) m.link = "https://news.example/articles/" + n;
  m.level = id % 17 == 0 ? "important" : "normal";
  m.type = "message";
  if (id % 3 == 0) m.images = {"https://img.example/p/" + n + ".jpg"};
  m.created_at = utc_text(now - 60 - static_cast<std::time_t>(rows - id));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fill_cache DATA_DIR USER ROWS\n");
    return 2;
  }
  const std::int64_t rows = std::atoll(argv[3]);
  auto db = velmora::open_message_db(argv[1], argv[2]);
  if (!db) {
    std::fprintf(stderr, "fill_cache: %s\n", db.error().c_str());
    return 1;
  }
  const std::time_t now = std::time(nullptr);
  constexpr std::int64_t kBatch = 20'000;
  for (std::int64_t first = 1; first <= rows; first += kBatch) {
    std::vector<velmora::Message> page;
    for (std::int64_t id = first; id < first + kBatch && id <= rows; ++id) {
      page.push_back(sample(id, rows, now));
    }
    if (auto stored = velmora::upsert_messages(**db, page); !stored) {
      std::fprintf(stderr, "fill_cache: %s\n", stored.error().c_str());
      return 1;
    }
  }
  (void)velmora::purge_expired_messages(**db, 30);
  return 0;
}
