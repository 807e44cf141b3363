/*
 * Seeds the test service with demo content: two accounts, five channels, generated media, fifty
 * messages and the demo user's library, and also builds messages for a simulated live feed. Titles
 * and bodies come from per-channel templates whose {n} and {p} markers fill() replaces with
 * numbers derived from a seed, so the same seed always yields the same text. The media are
 * generated in code (two gradient covers, a line chart and a WAV chime) and registered under the
 * paths the messages refer to. Users must be added before set_library runs, because set_library
 * throws for an unknown user name.
 */
#include "service/sample_data.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

namespace velmora::testing {

namespace {

struct Template {
  const char* title;  // "{n}" becomes a number, "{p}" a percentage
  const char* body;
};

// The position in this array sets the channel id (index + 1) in load_sample_data, and kTemplates
// is indexed as channel * 4 + row, so its order must match.
constexpr std::array<const char*, 5> kChannels = {"宏观经济", "股票市场", "外汇与利率", "大宗商品",
                                                  "公司动态"};

// Four per channel, in channel order.
constexpr std::array<Template, 20> kTemplates = {{
    {"统计局：前{n}个月规模以上工业增加值同比增长{p}",
     "## 要点\n\n- 规模以上工业增加值同比增长 **{p}**，好于市场预期\n- 高技术制造业增速继续领先"
     "\n- 消费品制造业回暖\n\n> 分析人士认为，政策效应正在逐步显现，后续仍需关注外需变化。"},
    {"央行开展{n}亿元逆回购操作，中标利率持平",
     "央行今日开展 **{n} 亿元** 7 天期逆回购操作，中标利率与上期持平。\n\n"
     "| 期限 | 规模 | 利率 |\n|---|---|---|\n| 7 天 | {n} 亿元 | 1.80% |\n\n"
     "市场流动性整体保持合理充裕。"},
    {"国务院常务会议：部署{n}项稳增长举措",
     "会议指出，要加大宏观政策调控力度：\n\n1. 扩大有效投资\n2. 稳定和扩大消费\n"
     "3. 支持民营经济发展\n\n详情见[政府网站](https://www.gov.cn/)。"},
    {"{n}月制造业PMI为{p}，重返扩张区间",
     "### 数据解读\n\n制造业采购经理指数为 *{p}*，比上月上升。\n\n"
     "- 生产指数：扩张\n- 新订单指数：扩张\n- 原材料库存指数：收缩"},
    {"沪指午盘涨{p}，成交额突破{n}亿元",
     "三大指数集体走强，**沪指** 午盘涨 {p}。\n\n板块方面：\n\n- 半导体领涨\n- 券商板块异动"
     "\n- 煤炭、银行小幅回调\n\n北向资金净买入超 {n} 亿元。"},
    {"创业板指收涨{p}，{n}只个股涨停",
     "创业板指收盘上涨 {p}，两市合计 **{n}** 只个股涨停。\n\n> 题材股活跃，"
     "市场风险偏好有所回升。"},
    {"证监会：进一步提高上市公司质量",
     "证监会表示，将从以下方面推进工作：\n\n- 严格发行上市准入\n- 加强信息披露监管\n"
     "- 完善常态化退市机制\n\n原文共 {n} 条意见。"},
    {"港股恒指高开{p}，科技股普涨",
     "恒生指数高开 {p}，恒生科技指数涨幅更大。\n\n`腾讯控股`、`美团` 等权重股走强。"},
    {"人民币对美元中间价调升{n}个基点",
     "今日人民币对美元汇率中间价报 **7.1{n}**，较上一交易日调升 {n} 个基点。\n\n"
     "- 在岸人民币小幅走强\n- 美元指数回落"},
    {"美联储官员：年内仍有{n}次降息空间",
     "## 讲话摘要\n\n美联储官员表示，通胀回落趋势确立，**年内仍有 {n} 次降息空间**。\n\n"
     "> 市场对降息时点的押注有所提前。"},
    {"10年期国债收益率下行至{p}",
     "10 年期国债活跃券收益率下行至 {p}，创阶段新低。\n\n| 期限 | 收益率 |\n|---|---|\n"
     "| 1 年 | 1.6% |\n| 10 年 | {p} |"},
    {"日元兑美元跌破{n}关口",
     "日元兑美元汇率跌破 **{n}** 关口，日本财务省官员表示正密切关注汇市动向。"},
    {"国际油价大涨{p}，布伦特原油站上{n}美元",
     "受地缘局势影响，**布伦特原油** 期货上涨 {p}，站上 {n} 美元/桶。\n\n"
     "- WTI 原油同步走高\n- 成品油价格或迎上调"},
    {"黄金价格创历史新高，涨{p}",
     "现货黄金盘中涨 {p}，再创历史新高。\n\n> 避险需求与央行购金共同支撑金价。"},
    {"铜价回落{p}，库存连续{n}周增加",
     "LME 铜价回落 {p}。交易所库存已连续 **{n} 周** 增加，下游采购偏谨慎。"},
    {"大豆进口量同比增长{p}", "海关数据显示，前 {n} 个月大豆进口量同比增长 {p}。\n\n"
                              "详情参见[海关总署](https://www.customs.gov.cn/)。"},
    {"某新能源车企{n}月交付量同比增长{p}",
     "公司公告称，{n} 月交付新车同比增长 **{p}**。\n\n- 海外市场贡献明显\n"
     "- 新车型订单饱满"},
    {"某科技公司发布新一代芯片，性能提升{p}",
     "## 发布会要点\n\n新一代芯片性能提升 {p}，功耗下降。\n\n```\n制程：先进工艺\n"
     "核心数：{n}\n```"},
    {"某银行拟发行{n}亿元永续债",
     "公告显示，该行拟发行不超过 **{n} 亿元** 无固定期限资本债券，用于补充其他一级资本。"},
    {"某消费龙头一季度净利润增长{p}",
     "公司一季度实现净利润同比增长 {p}，毛利率提升。\n\n> 管理层表示将继续推进渠道改革。"},
}};

// Each search resumes just past the inserted text, so a replacement that itself contains `from` is
// not expanded again; the callers pass only "{n}" and "{p}".
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Example for seed 3: n = 2 + 21 % 97 = 23, and tenths = 3 + 39 % 57 = 42, which gives "4.2%". n
// always lies in 2..98 and the percentage in 0.3%..5.9%.
std::string fill(const char* text, std::size_t seed) {
  const std::string n = std::to_string(2 + (seed * 7) % 97);
  const std::size_t tenths = 3 + (seed * 13) % 57;
  const std::string p = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
  return replace_all(replace_all(text, "{n}", n), "{p}", p);
}

// Formats the time as UTC in ISO 8601 with a trailing Z. The result is 20 characters, so the
// 32-byte buffer leaves room for the terminator.
std::string time_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A 640x320 diagonal gradient from `from` to `to` with the label centred in white. The label and
// colours are inserted as given.
std::string cover_svg(const char* label, const char* from, const char* to) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"320\">"
                     "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
                     "<stop offset=\"0\" stop-color=\"") +
         from + "\"/><stop offset=\"1\" stop-color=\"" + to +
         "\"/></linearGradient></defs><rect width=\"640\" height=\"320\" fill=\"url(#g)\"/>"
         "<text x=\"320\" y=\"180\" text-anchor=\"middle\" font-size=\"56\" fill=\"#fff\" "
         "font-family=\"sans-serif\">" +
         label + "</text></svg>";
}

// Draws 21 points with x running from 10 to 610 in steps of 30 and y = 160 - 60·sin(i/3) - 3i,
// truncated to an integer. For example, i = 0 gives y 160 and i = 20 gives 160 - 22.4 - 60, which
// truncates to 77, so the line trends upward as it wiggles.
std::string chart_svg() {
  std::string points;
  for (int i = 0; i <= 20; ++i) {
    const double y = 160 - 60 * std::sin(i / 3.0) - 3.0 * i;
    points += std::to_string(i * 30 + 10) + "," + std::to_string(static_cast<int>(y)) + " ";
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"620\" height=\"240\">"
         "<rect width=\"620\" height=\"240\" fill=\"#f7f4ec\"/><polyline fill=\"none\" "
         "stroke=\"#d4881a\" stroke-width=\"3\" points=\"" +
         points + "\"/></svg>";
}

// Appends the low `bytes` bytes of v, least significant first. For example, 16000 (0x3E80) written
// with 4 bytes becomes 0x80 0x3E 0x00 0x00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A short two-tone chime, 8 kHz 16-bit mono WAV.
std::string chime_wav() {
  constexpr std::uint32_t rate = 8000;
  // 12000 samples, which is 1.5 seconds at 8000 Hz.
  constexpr std::uint32_t samples = rate * 3 / 2;
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: 36 header bytes plus 24000 data bytes,
  // giving 24036.
  put_le(out, 36 + samples * 2, 4);
  out += "WAVEfmt ";
  // The fmt chunk is 16 bytes long. The fields that follow are format 1 (PCM), 1 channel, the
  // sample rate, the byte rate (rate × 2 = 16000), the block align (2) and the bits per sample
  // (16).
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The first 0.6 s play at 880 Hz and the rest at 660 Hz.
    const double freq = t < 0.6 ? 880.0 : 660.0;
    // The decay restarts at 0.6 s so that the second tone begins at full amplitude; the first tone
    // has faded to e^-1.8 ≈ 0.165 when it stops.
    const double env = std::exp(-3.0 * (t < 0.6 ? t : t - 0.6));
    // A peak of 9000 keeps every sample well inside the int16 range.
    const auto v = static_cast<std::int16_t>(9000.0 * env * std::sin(2 * 3.14159265 * freq * t));
    // Converting to uint16 keeps the two's-complement bits, so put_le writes negative samples
    // correctly.
    put_le(out, static_cast<std::uint16_t>(v), 2);
  }
  return out;
}

}  // namespace

void load_sample_data(TestService& service) {
  ServiceUser demo;
  demo.username = kDemoUsername;
  demo.password = kDemoPassword;
  demo.display_name = "演示用户";
  demo.role = "reader";
  demo.vip_status = "active";
  demo.vip_days_left = 30;
  // Expires 30 days from now, at 86400 seconds a day, written as UTC text.
  demo.vip_expires_at = time_text(std::time(nullptr) + 30 * 86400);
  service.add_user(demo);

  ServiceUser editor;
  editor.username = "editor";
  editor.password = "editor1234";
  editor.display_name = "值班编辑";
  editor.role = "publisher";
  editor.phone = "13800138000";
  editor.phone_verified = true;
  service.add_user(editor);

  for (std::size_t i = 0; i < kChannels.size(); ++i) {
    // Id 0 lets add_channel assign the next id, so on an empty service the channels get ids 1..5,
    // matching both their sort_order and the channel_id values set on the messages below.
    service.add_channel({0, kChannels[i], static_cast<std::int64_t>(i + 1)});
  }

  service.add_media("/media/cover-1.svg", "image/svg+xml",
                    cover_svg("市场早报", "#d4881a", "#7a4b0c"));
  service.add_media("/media/cover-2.svg", "image/svg+xml",
                    cover_svg("深度解读", "#2c6e8f", "#17364a"));
  service.add_media("/media/chart-1.svg", "image/svg+xml", chart_svg());
  const std::string wav = chime_wav();
  // The size is taken from the generated bytes so that the audio entries report the real length of
  // the file served at /media/briefing.wav.
  const auto wav_size = static_cast<std::int64_t>(wav.size());
  service.add_media("/media/briefing.wav", "audio/wav", wav);

  const std::time_t now = std::time(nullptr);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    const auto seed = static_cast<std::size_t>(i);
    const std::size_t channel = seed % kChannels.size();
    // The channel is i % 5 and the template row is (i / 5) % 4. For example, i = 7 gives channel 2
    // and row 1, which is kTemplates[9].
    const Template& t = kTemplates[channel * 4 + (seed / kChannels.size()) % 4];
    ServiceMessage m;
    m.id = i + 1;
    m.title = fill(t.title, seed);
    m.body = fill(t.body, seed);
    m.channel_id = static_cast<std::int64_t>(channel + 1);
    // Messages are spaced 47 minutes apart and end 47 minutes before now: i = 0 is 2350 minutes
    // (about 39 hours) old and i = 49 is 47 minutes old.
    m.created_at = time_text(now - static_cast<std::time_t>(kCount - i) * 47 * 60);
    // Urgent messages are i = 7, 18, 29 and 40, plus i = 48.
    if (i % 11 == 7 || i == kCount - 2) m.level = "urgent";
    // Links go on i = 2, 8, 14, 20, 26, 32, 38 and 44.
    if (i % 6 == 2) m.link = "https://example.com/news/" + std::to_string(m.id);
    // Covers go on i = 4, 13, 22, 31, 40 and 49: the even ones (4, 22, 40) get cover-1 and the odd
    // ones get cover-2.
    if (i % 9 == 4) m.cover = i % 2 == 0 ? "/media/cover-1.svg" : "/media/cover-2.svg";
    // A chart picture goes on i = 6, 16, 26, 36 and 46.
    if (i % 10 == 6) m.images = {"/media/chart-1.svg"};
    // Audio goes on i = 3, 20 and 37, which are message ids 4, 21 and 38 with audio ids "a4",
    // "a21" and "a38".
    if (i % 17 == 3) {
      m.audio = ServiceAudio{"a" + std::to_string(m.id), "/media/briefing.wav", "早间播报.wav",
                             wav_size, "audio/wav"};
    }
    // This is message id 16; /api/messages returns it for channel_id=0.
    if (i == 15) m.channel_id.reset();  // one message outside every channel
    service.add_message(m);
  }
  // Called after the messages and users exist. The saved list is stored in this order, with id 12
  // first.
  service.set_library(kDemoUsername, "saved", {12, 5});
  service.set_library(kDemoUsername, "later", {20});
}

// The template row is shifted by one compared with load_sample_data and the seed by 100, so live
// messages do not repeat the seeded texts. No id is set, so the store assigns the next one. For
// example, n = 4 gives channel 4, row (0 + 1) % 4 = 1 (kTemplates[17]), and is urgent because 4 %
// 5 == 4.
ServiceMessage sample_live_message(std::size_t n) {
  const std::size_t channel = n % kChannels.size();
  const Template& t = kTemplates[channel * 4 + (n / kChannels.size() + 1) % 4];
  ServiceMessage m;
  m.title = "【快讯】" + fill(t.title, n + 100);
  m.body = fill(t.body, n + 100);
  m.channel_id = static_cast<std::int64_t>(channel + 1);
  if (n % 5 == 4) m.level = "urgent";
  m.created_at = time_text(std::time(nullptr));
  return m;
}

}  // namespace velmora::testing
