// The service's endpoints over the in-memory store, and the store's own API for tests.

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "service/service_impl.h"

namespace velmora::testing {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The lifetime of a WeChat ticket, also reported to clients as expires_in.
constexpr std::int64_t kTicketSeconds = 300;
// Compared against the decoded part size, not the whole request body.
constexpr std::size_t kAvatarMaxBytes = 4 * 1024 * 1024;
// Upper bound on the limit query parameter of /api/messages.
constexpr std::int64_t kHistoryMaxLimit = 200;

Answer json_answer(const ojson& j, int status = 200) { return {status, dump_json(j)}; }

Answer ok_answer() {
  ojson j;
  j["ok"] = true;
  return json_answer(j);
}

// Absent optionals become JSON null, so every key is always present in the answer.
ojson nullable(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson nullable(const std::optional<std::int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Empty segments are dropped, so "/api//me/" gives ["api", "me"] and "/" gives an empty list.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// A pattern segment that starts with ':' matches any value and appends it to params in order;
// handlers read them positionally as p[0], p[1]. The segment counts must be equal, so
// "/api/library/:kind/:id" never matches "/api/library".
bool match_route(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
                 PathParams& params) {
  if (pattern.size() != segs.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!pattern[i].empty() && pattern[i][0] == ':') {
      params.push_back(segs[i]);
    } else if (pattern[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// Trims ASCII white space, the no-break space and the ideographic space.
std::string trim(std::string_view s) {
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
  };
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (std::isspace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
      changed = true;
    } else if (starts("\u3000") || starts("\u00a0")) {
      s.remove_prefix(starts("\u3000") ? 3 : 2);
      changed = true;
    }
    if (s.empty()) break;
    if (std::isspace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      changed = true;
    } else if (ends("\u3000") || ends("\u00a0")) {
      s.remove_suffix(ends("\u3000") ? 3 : 2);
      changed = true;
    }
  }
  return std::string(s);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
// points in valid UTF-8. For example, "张三abc" is 9 bytes but 5 code points.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Exactly 11 ASCII digits with a leading 1.
bool valid_phone(std::string_view p) {
  return p.size() == 11 && p[0] == '1' &&
         std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A JSON object body, or the answer that refuses it.
std::optional<json> object_body(const RecordedRequest& rec, Answer& error) {
  // Parsing with exceptions turned off yields a discarded value on malformed input. Valid JSON
  // that is not an object, such as an array or a number, is refused with the same 400.
  json j = json::parse(rec.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = detail_answer(400, "请求体不是有效的 JSON");
    return std::nullopt;
  }
  return j;
}

// How a member of a request body was given.
struct Field {
  bool present = false;
  bool null = false;
  std::optional<std::string> text;  // when it is a string
  bool wrong() const { return present && !null && !text; }
};

Field field(const json& o, const char* key) {
  Field f;
  auto it = o.find(key);
  if (it == o.end()) return f;
  f.present = true;
  if (it->is_null()) {
    f.null = true;
  } else if (it->is_string()) {
    f.text = it->get<std::string>();
  }
  return f;
}

Answer missing_field(std::string_view key) {
  return detail_answer(422, "缺少字段 " + std::string(key));
}

Answer wrong_field(std::string_view key) {
  return detail_answer(422, "字段 " + std::string(key) + " 类型错误");
}

// The key order is fixed by ordered_json. has_password reveals only whether a password is set,
// never the password itself.
ojson profile_json(const ServiceUser& u) {
  ojson j;
  j["id"] = u.id;
  j["username"] = u.username;
  j["display_name"] = nullable(u.display_name);
  j["avatar_url"] = nullable(u.avatar_url);
  j["role"] = u.role;
  j["phone"] = nullable(u.phone);
  j["phone_verified"] = u.phone_verified;
  j["vip_status"] = u.vip_status;
  j["vip_days_left"] = nullable(u.vip_days_left);
  j["vip_expires_at"] = nullable(u.vip_expires_at);
  j["has_password"] = u.password.has_value();
  j["wechat_bound"] = u.wechat_bound;
  j["created_at"] = u.created_at;
  return j;
}

// Used for a confirmed WeChat login, where the client polls for its token.
ojson token_json(const ServiceUser& u, const std::string& token) {
  ojson j;
  j["access_token"] = token;
  j["username"] = u.username;
  j["display_name"] = nullable(u.display_name);
  j["avatar_url"] = nullable(u.avatar_url);
  j["role"] = u.role;
  j["has_password"] = u.password.has_value();
  j["wechat_bound"] = u.wechat_bound;
  return j;
}

ojson channel_json(const ServiceChannel& c, std::int64_t count) {
  ojson j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["sort_order"] = c.sort_order;
  j["message_count"] = count;
  return j;
}

// Truncated to whole seconds and never negative, so a ticket past its time reports 0.
std::int64_t seconds_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()).count();
  return std::max<std::int64_t>(0, left);
}

// Only these two states can still be confirmed or expire. "confirmed", "failed" and "expired" are
// final unless set_wechat_ticket_status changes them.
bool ticket_open(const StoredTicket& t) { return t.status == "pending" || t.status == "scanning"; }

// A pending ticket whose time is up turns expired when anyone looks at it.
void refresh_ticket(StoredTicket& t) {
  // Expiry is lazy: nothing changes a ticket's status until a poll, a confirmation or
  // wechat_ticket looks at it.
  if (ticket_open(t) && Clock::now() >= t.expires_at) {
    t.status = "expired";
    t.detail = "二维码已过期，请刷新";
  }
}

struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// Strips the surrounding quotes, and a backslash passes the next character through. For example,
// "a\"b" in quotes becomes a"b. The i + 2 bound stops a backslash from escaping the closing quote.
// Unquoted values come back unchanged.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// name=value parameters after the first ";" of a header value.
std::map<std::string, std::string> header_params(std::string_view value) {
  // Keys are trimmed and lowercased, and values are trimmed and unquoted; a later duplicate key
  // overwrites an earlier one, and items without '=' are ignored. For example, `form-data;
  // name="file"; filename="a;b.png"` gives name=file and filename=a;b.png.
  std::map<std::string, std::string> out;
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = value.find(';', pos + 1);
    // A quoted value may hold ";": skip to the closing quote first.
    std::size_t eq = value.find('=', pos + 1);
    if (eq != std::string_view::npos && eq + 1 < value.size() && value[eq + 1] == '"') {
      std::size_t close = eq + 2;
      while (close < value.size() && value[close] != '"') close += value[close] == '\\' ? 2 : 1;
      next = value.find(';', std::min(close, value.size()));
    }
    std::string_view item = value.substr(pos + 1, next == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : next - pos - 1);
    std::size_t e = item.find('=');
    if (e != std::string_view::npos) {
      out[lower_ascii(trim(item.substr(0, e)))] = unquote(trim(item.substr(e + 1)));
    }
    pos = next;
  }
  return out;
}

// Returns nullopt on any framing error: no boundary parameter, no delimiter, a delimiter not
// followed by CRLF or "--", missing blank line or missing next delimiter. Anything before the
// first delimiter is skipped, and "--boundary--" ends the list.
std::optional<std::vector<Part>> parse_multipart(const std::string& content_type,
                                                 const std::string& body) {
  auto params = header_params(content_type);
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) return std::nullopt;
  const std::string delim = "--" + b->second;
  std::vector<Part> parts;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  for (;;) {
    pos += delim.size();
    // compare() is safe here because pos is at most body.size(): the delimiter was found inside
    // the body.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    Part part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no CRLF of its own because head stops at the blank line, so
      // running out of input ends the loop.
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      // Header lines without a colon are skipped rather than refused.
      if (colon == std::string_view::npos) continue;
      std::string name = lower_ascii(std::string(line.substr(0, colon)));
      std::string value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        auto p = header_params(value);
        part.name = p["name"];
        part.filename = p["filename"];
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    std::size_t start = head_end + 4;
    // The content ends at the CRLF that precedes the next delimiter and is kept byte for byte, so
    // binary image data is preserved.
    std::size_t end = body.find("\r\n" + delim, start);
    if (end == std::string::npos) return std::nullopt;
    part.content = body.substr(start, end - start);
    parts.push_back(std::move(part));
    // Points pos at the next delimiter itself; the top of the loop then steps over it.
    pos = end + 2;
  }
  return parts;
}

// Expects a lowercased, trimmed type. An empty result means the type is not accepted.
std::string avatar_extension(std::string_view type) {
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  return {};
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A stand-in QR picture: a 21x21 pattern drawn from the ticket, with the three finder squares.
std::string qr_svg(std::string_view ticket) {
  // One 64-bit hash runs across all cells: each cell folds in every ticket byte and then its own
  // coordinates, and the low bit decides whether the cell is dark. The same ticket therefore
  // always draws the same picture.
  std::uint64_t h = 1469598103934665603ULL;
  // The 25-unit view box leaves a margin of 2 around the 21x21 grid, which is why cells are drawn
  // at x + 2 and y + 2.
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 25 25\" width=\"200\" "
      "height=\"200\" shape-rendering=\"crispEdges\"><rect width=\"25\" height=\"25\" "
      "fill=\"#fff\"/>";
  auto finder = [&](int x, int y) {
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"7\" height=\"7\"/><rect x=\"" + std::to_string(x + 1) + "\" y=\"" +
           std::to_string(y + 1) + "\" width=\"5\" height=\"5\" fill=\"#fff\"/><rect x=\"" +
           std::to_string(x + 2) + "\" y=\"" + std::to_string(y + 2) +
           "\" width=\"3\" height=\"3\"/>";
  };
  finder(2, 2);
  finder(16, 2);
  finder(2, 16);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 21; ++x) {
      // Skips the three 8x8 corners covered by the finder squares, which sit at grid 0..6 and
      // 14..20 (drawn at 2 and 16).
      if ((x < 8 && y < 8) || (x > 12 && y < 8) || (x < 8 && y > 12)) continue;
      for (char c : ticket) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      h ^= static_cast<std::uint64_t>(x * 31 + y);
      h *= 1099511628211ULL;
      if (h & 1) {
        out += "<rect x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(y + 2) +
               "\" width=\"1\" height=\"1\"/>";
      }
    }
  }
  out += "</svg>";
  return out;
}

// A page that posts the entered nickname, or null when the field is blank, to the ticket's
// mock-confirm endpoint, then shows the result.
std::string mock_page(std::string_view ticket) {
  const std::string t = html_escape(ticket);
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>模拟微信扫码"
         "</title></head><body style=\"font-family:sans-serif;text-align:center;padding:40px\">"
         "<h1>模拟微信扫码</h1><p>二维码：<code>" +
         t +
         "</code></p>"
         "<p><input id=\"n\" placeholder=\"微信昵称（可选）\"></p>"
         "<button id=\"b\">确认登录</button><p id=\"r\"></p><script>"
         "document.getElementById('b').onclick=async()=>{"
         "const n=document.getElementById('n').value.trim();"
         "const res=await fetch('/api/auth/wechat/ticket/" +
         t +
         "/mock-confirm',"
         "{method:'POST',headers:{'Content-Type':'application/json'},"
         "body:JSON.stringify({nickname:n||null})});"
         "const j=await res.json().catch(()=>({}));"
         "document.getElementById('r').textContent=res.ok?'已确认，请回到客户端':(j.detail||"
         "('失败：HTTP '+res.status));};</script></body></html>";
}

}  // namespace

// ---- store internals ----------------------------------------------------------------------------

std::string TestService::Impl::random_hex(std::size_t bytes) {
  // Each byte is the low 8 bits of rng() written as two hex digits, so 16 bytes give 32
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string TestService::Impl::new_token_locked(std::int64_t user_id) {
  // A token is "vt_" followed by 32 hex digits. A user may hold any number of tokens, and nothing
  // here expires one; revoke_tokens removes them. The caller must hold store_mutex.
  std::string token = "vt_" + random_hex(16);
  tokens[token] = user_id;
  return token;
}

std::optional<std::int64_t> TestService::Impl::authenticate_locked(const RecordedRequest& rec,
                                                                   Answer& error) {
  std::string h = rec.header("Authorization");
  // The scheme is compared case-insensitively ("bearer x" passes), and a header of 7 characters or
  // fewer is refused, so "Bearer " with no token fails.
  if (h.size() <= 7 || lower_ascii(h.substr(0, 7)) != "bearer ") {
    error = detail_answer(401, "未提供登录凭证");
    return std::nullopt;
  }
  auto it = tokens.find(h.substr(7));
  // A token whose user has been removed from the store is treated as expired.
  if (it == tokens.end() || !users.contains(it->second)) {
    error = detail_answer(401, "登录已过期，请重新登录");
    return std::nullopt;
  }
  return it->second;
}

// Returns the messages with ids above last_id, in id order and without recalled ones, keeping only
// the newest stream_backlog_limit. For example, with a limit of 3 and 5 new messages, the first 2
// are dropped.
std::vector<ServiceMessage> TestService::Impl::backlog_locked(std::int64_t last_id) const {
  std::vector<ServiceMessage> out;
  for (auto it = messages.upper_bound(last_id); it != messages.end(); ++it) {
    if (!it->second.is_recalled) out.push_back(it->second);
  }
  if (out.size() > options.stream_backlog_limit) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(options.stream_backlog_limit));
  }
  return out;
}

std::int64_t TestService::Impl::store_message_locked(ServiceMessage m) {
  if (m.id == 0) {
    // Id 0 takes the highest existing id plus 1, clamped so that stored negative ids still yield
    // 1. A message with an explicit id replaces any stored message with that id.
    m.id = messages.empty() ? 1 : std::max<std::int64_t>(messages.rbegin()->first, 0) + 1;
  }
  if (m.created_at.empty()) m.created_at = now_text();
  const std::int64_t id = m.id;
  messages[id] = std::move(m);
  return id;
}

// The scan of a mock WeChat account: the nickname names the account (none: one shared account);
// a login ticket signs it in, creating it on first use, a bind ticket binds it to the binder.
void TestService::Impl::confirm_ticket_locked(StoredTicket& t,
                                              const std::optional<std::string>& nickname) {
  // Linear scan over users in id order; the first user whose openid matches owns the WeChat
  // account.
  auto owner_of = [this](const std::string& openid) -> StoredUser* {
    for (auto& [id, u] : users) {
      if (u.wechat_openid == openid) return &u;
    }
    return nullptr;
  };
  if (t.purpose == "bind") {
    // With no nickname, the openid is "user:<binder id>", the same form add_user gives a pre-bound
    // user, so the binder always matches its own entry.
    const std::string openid = nickname ? "nick:" + *nickname
                                        : "user:" + std::to_string(t.user_id.value_or(0));
    auto binder = t.user_id ? users.find(*t.user_id) : users.end();
    StoredUser* owner = owner_of(openid);
    // Fails if the binder no longer exists or if the openid already belongs to a different user. A
    // failed ticket is no longer open, so it cannot be confirmed again.
    if (binder == users.end() || (owner != nullptr && owner != &binder->second)) {
      t.status = "failed";
      t.detail = binder == users.end() ? "账号不存在" : "该微信已绑定其他账号";
      return;
    }
    binder->second.user.wechat_bound = true;
    binder->second.wechat_openid = openid;
    t.status = "confirmed";
    t.detail = "微信绑定成功";
    return;
  }
  // Without a nickname, every login scan maps to the single "default" account. An empty nickname
  // gives the openid "nick:" and the display name 微信用户.
  const std::string openid = nickname ? "nick:" + *nickname : "default";
  StoredUser* u = owner_of(openid);
  if (u == nullptr) {
    ServiceUser nu;
    // The new id is the highest user id plus 1. For example, id 3 gives the username wx_100003.
    nu.id = users.empty() ? 1 : users.rbegin()->first + 1;
    nu.username = "wx_" + std::to_string(100000 + nu.id);
    nu.display_name = nickname && !nickname->empty() ? *nickname : "微信用户";
    nu.wechat_bound = true;
    nu.created_at = now_text();
    // The pointer refers into the std::map node, which stays put when other users are added later.
    u = &(users[nu.id] = StoredUser{nu, openid});
  }
  t.user_id = u->user.id;
  t.token = new_token_locked(u->user.id);
  t.status = "confirmed";
  t.detail.reset();
}

// ---- routes -------------------------------------------------------------------------------------

Answer TestService::Impl::route(const RecordedRequest& rec) {
  if (rec.method == "GET") {
    std::lock_guard lock(store_mutex);
    // Media paths are checked before routes, so an uploaded avatar or sample file is served by
    // exact path. The lock covers only this lookup; handlers take it again themselves.
    if (auto it = media.find(rec.path); it != media.end()) {
      return {200, it->second.bytes, it->second.content_type};
    }
  }
  const auto segs = split_path(rec.path);
  bool path_known = false;
  // Routes are tried in registration order. A path that matches with another method sets
  // path_known, so the request gets 405 rather than 404 unless a later route matches both the path
  // and the method.
  for (const Route& r : routes) {
    PathParams params;
    if (!match_route(r.segments, segs, params)) continue;
    path_known = true;
    if (r.method == rec.method) return r.handler(rec, params);
  }
  if (path_known) return detail_answer(405, "不支持的请求方法");
  return detail_answer(404, "接口不存在");
}

void TestService::Impl::install_routes() {
  // Each pattern is split once at registration, so route matching compares segment lists.
  auto add = [this](std::string method, std::string_view path, auto handler) {
    routes.push_back({std::move(method), split_path(path), std::move(handler)});
  };
  using Req = const RecordedRequest&;
  using Params = const PathParams&;

  // Shared steps of the signed-in endpoints: lock, authenticate, hand over the user.
  auto signed_in = [this](auto body) {
    return [this, body](Req rec, Params params) -> Answer {
      std::lock_guard lock(store_mutex);
      Answer error;
      auto uid = authenticate_locked(rec, error);
      if (!uid) return error;
      return body(rec, params, users.at(*uid));
    };
  };
  // Wraps a handler that needs no sign-in but does touch the store. Routes added without open or
  // signed_in run without the lock.
  auto open = [this](auto body) {
    return [this, body](Req rec, Params params) -> Answer {
      std::lock_guard lock(store_mutex);
      return body(rec, params);
    };
  };
  // First match in id order; a phone number is expected to belong to at most one user.
  auto find_by_phone = [this](std::string_view phone) -> StoredUser* {
    for (auto& [id, u] : users) {
      if (u.user.phone && *u.user.phone == phone) return &u;
    }
    return nullptr;
  };
  auto find_by_name = [this](std::string_view name) -> StoredUser* {
    for (auto& [id, u] : users) {
      if (u.user.username == name) return &u;
    }
    return nullptr;
  };
  // A sent code is good for one use.
  auto take_code = [this](const std::string& phone, const std::optional<std::string>& code) {
    // A wrong code leaves the stored code in place for another try. Only a match removes it.
    auto it = sms_codes.find(phone);
    if (!code || it == sms_codes.end() || it->second != *code) return false;
    sms_codes.erase(it);
    return true;
  };
  // Called only from wrapped handlers, so the lock is already held. The image URL is relative,
  // while the page URL is absolute so that it can be opened from another device.
  auto new_ticket = [this](std::string purpose, std::optional<std::int64_t> user) {
    StoredTicket t;
    t.ticket = "wx" + random_hex(10);
    t.purpose = std::move(purpose);
    t.user_id = user;
    t.expires_at = Clock::now() + std::chrono::seconds(kTicketSeconds);
    tickets[t.ticket] = t;
    ojson j;
    j["ticket"] = t.ticket;
    j["purpose"] = t.purpose;
    j["expires_in"] = kTicketSeconds;
    j["qr_image_url"] = "/wechat/qr/" + t.ticket + ".svg";
    j["qr_page_url"] = base_url + "/wechat/mock/" + t.ticket;
    j["mock"] = wechat_config.mock;
    return json_answer(j);
  };

  add("GET", "/", [](Req, Params) -> Answer {
    return {200, "Velmora test service\n", "text/plain; charset=utf-8"};
  });

  // -- sign-in, registration, codes --

  add("POST", "/api/auth/login", open([this, find_by_name](Req rec, Params) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field name = field(*body, "username");
        Field pass = field(*body, "password");
        if (!name.text || !pass.text) return detail_answer(422, "用户名和密码不能为空");
        StoredUser* u = find_by_name(*name.text);
        if (u == nullptr || !u->user.password || *u->user.password != *pass.text) {
          return detail_answer(401, "用户名或密码错误");
        }
        if (u->user.status != "active") return detail_answer(403, "账号正在审核中，请耐心等待");
        ojson j;
        j["access_token"] = new_token_locked(u->user.id);
        j["token_type"] = "bearer";
        j["username"] = u->user.username;
        j["display_name"] = nullable(u->user.display_name);
        j["avatar_url"] = nullable(u->user.avatar_url);
        j["role"] = u->user.role;
        return json_answer(j);
      }));

  add("POST", "/api/auth/register",
      open([this, find_by_name, find_by_phone, take_code](Req rec, Params) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        // Body parsing runs first, so malformed JSON gets 400 even while registration is closed.
        if (!public_config.register_enabled) return detail_answer(403, "当前未开放注册");
        for (const char* key : {"username", "password"}) {
          if (!field(*body, key).text) return missing_field(key);
        }
        for (const char* key : {"phone", "sms_code", "invite_code", "display_name", "source"}) {
          if (field(*body, key).wrong()) return wrong_field(key);
        }
        const std::string username = trim(*field(*body, "username").text);
        const std::string password = *field(*body, "password").text;
        if (username.empty()) return detail_answer(400, "用户名不能为空");
        // Length is counted in code points after trimming: "张三" (2) is refused and "张三丰" (3) is
        // accepted. The password below is counted in bytes, so "密码" (6 bytes) passes.
        if (code_points(username) < 3 || code_points(username) > 32) {
          return detail_answer(400, "用户名长度需为 3 到 32 个字符");
        }
        if (password.size() < 6) return detail_answer(400, "密码长度至少 6 位");
        if (find_by_name(username) != nullptr) return detail_answer(409, "用户名已被占用");
        auto phone = field(*body, "phone").text;
        auto code = field(*body, "sms_code").text;
        bool verified = false;
        // When SMS is required, a missing phone is refused; otherwise the phone stays optional.
        if (public_config.sms_required && !phone) return detail_answer(400, "请填写手机号");
        if (phone) {
          if (!valid_phone(*phone)) return detail_answer(400, "手机号格式不正确");
          if (find_by_phone(*phone) != nullptr) {
            return detail_answer(409, "该手机号已被其他账号绑定");
          }
          // When SMS is not required, a code that is given is still checked and consumed. A phone
          // without a code is stored unverified.
          if (public_config.sms_required || code) {
            if (!take_code(*phone, code)) return detail_answer(400, "验证码错误或已过期");
            verified = true;
          }
        }
        ServiceUser u;
        // The new id is the highest existing id plus 1, the same rule add_user uses.
        u.id = users.empty() ? 1 : users.rbegin()->first + 1;
        u.username = username;
        u.password = password;
        if (auto d = field(*body, "display_name").text; d && !trim(*d).empty()) {
          u.display_name = trim(*d);
        }
        u.phone = phone;
        u.phone_verified = verified;
        u.created_at = now_text();
        // Under review, the account is created as "pending", and login answers 403 until its
        // status becomes "active".
        u.status = public_config.register_review ? "pending" : "active";
        users[u.id] = StoredUser{u, std::nullopt};
        ojson j;
        j["username"] = u.username;
        j["status"] = u.status;
        j["review_required"] = public_config.register_review;
        j["message"] = public_config.register_review ? "注册成功，请等待管理员审核" : "注册成功";
        return json_answer(j);
      }));

  add("POST", "/api/auth/sms/send", open([this, find_by_phone](Req rec, Params) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field phone = field(*body, "phone");
        Field purpose = field(*body, "purpose");
        if (!phone.text) return missing_field("phone");
        if (purpose.wrong()) return wrong_field("purpose");
        // A missing or null purpose counts as "register".
        const std::string p = purpose.text.value_or("register");
        if (!valid_phone(*phone.text)) return detail_answer(400, "手机号格式不正确");
        if (p != "register" && p != "reset" && p != "bind" && p != "login") {
          return detail_answer(400, "不支持的验证码用途");
        }
        StoredUser* owner = find_by_phone(*phone.text);
        // reset and login need an existing owner of the number; register and bind need the number
        // to be unowned.
        if ((p == "reset" || p == "login") && owner == nullptr) {
          return detail_answer(404, "该手机号未绑定任何账号");
        }
        if ((p == "register" || p == "bind") && owner != nullptr) {
          return detail_answer(409, "该手机号已被其他账号绑定");
        }
        // Every send stores the same configured code and replaces any unused earlier one. Tests
        // read it back through sms_code().
        sms_codes[*phone.text] = options.sms_code;
        ojson j;
        j["sent"] = true;
        j["sms_required"] = public_config.sms_required;
        j["resend_seconds"] = public_config.sms_resend_seconds;
        j["detail"] = nullptr;
        return json_answer(j);
      }));

  add("GET", "/api/public/config", open([this](Req, Params) -> Answer {
        ojson j;
        j["register_enabled"] = public_config.register_enabled;
        j["sms_required"] = public_config.sms_required;
        j["sms_resend_seconds"] = public_config.sms_resend_seconds;
        return json_answer(j);
      }));

  add("POST", "/api/auth/change-password", signed_in([](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field next = field(*body, "new_password");
        Field old = field(*body, "old_password");
        if (!next.text) return missing_field("new_password");
        if (old.wrong()) return wrong_field("old_password");
        // An account without a password may set one without giving old_password. A null
        // old_password counts as absent here, because wrong() is false for null.
        if (u.user.password) {
          if (!old.text || old.text->empty()) return detail_answer(400, "请输入原密码");
          if (*old.text != *u.user.password) return detail_answer(400, "原密码错误");
        }
        if (next.text->size() < 6) return detail_answer(400, "新密码长度至少 6 位");
        u.user.password = *next.text;
        return ok_answer();
      }));

  add("POST", "/api/auth/reset-password",
      open([find_by_phone, take_code](Req rec, Params) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        for (const char* key : {"phone", "sms_code", "new_password"}) {
          if (!field(*body, key).text) return missing_field(key);
        }
        const std::string phone = *field(*body, "phone").text;
        StoredUser* u = find_by_phone(phone);
        if (u == nullptr) return detail_answer(404, "该手机号未绑定任何账号");
        const std::string next = *field(*body, "new_password").text;
        if (next.size() < 6) return detail_answer(400, "新密码长度至少 6 位");
        // The code is consumed only after the user and the new password have passed, so a request
        // refused earlier leaves the code usable.
        if (!take_code(phone, field(*body, "sms_code").text)) {
          return detail_answer(400, "验证码错误或已过期");
        }
        u->user.password = next;
        return ok_answer();
      }));

  // -- WeChat --

  add("POST", "/api/auth/wechat/ticket", open([this, new_ticket](Req, Params) -> Answer {
        if (!wechat_config.enabled) return detail_answer(403, "微信登录未开启");
        return new_ticket("login", std::nullopt);
      }));

  // Needs no sign-in, because the polling client has no token yet. The token is included only for
  // a confirmed login ticket whose user still exists.
  add("GET", "/api/auth/wechat/ticket/:ticket", open([this](Req, Params p) -> Answer {
        auto it = tickets.find(p[0]);
        if (it == tickets.end()) return detail_answer(404, "二维码不存在或已失效");
        StoredTicket& t = it->second;
        refresh_ticket(t);
        ojson j;
        j["status"] = t.status;
        j["purpose"] = t.purpose;
        j["expires_in"] = seconds_left(t.expires_at);
        j["token"] = nullptr;
        if (t.purpose == "login" && t.status == "confirmed" && t.token && t.user_id &&
            users.contains(*t.user_id)) {
          j["token"] = token_json(users.at(*t.user_id).user, *t.token);
        }
        j["detail"] = nullable(t.detail);
        return json_answer(j);
      }));

  add("POST", "/api/auth/wechat/ticket/:ticket/mock-confirm",
      open([this](Req rec, Params p) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field nick = field(*body, "nickname");
        // The nickname type is checked before the mock setting, so a bad type gets 422 even when
        // mock scanning is off.
        if (nick.wrong()) return wrong_field("nickname");
        if (!wechat_config.mock) return detail_answer(403, "未开启模拟扫码");
        auto it = tickets.find(p[0]);
        if (it == tickets.end()) return detail_answer(404, "二维码不存在或已失效");
        refresh_ticket(it->second);
        // An expired ticket gets 400; a confirmed or failed one counts as used and gets 409.
        if (it->second.status == "expired") return detail_answer(400, "二维码已过期，请刷新");
        if (!ticket_open(it->second)) return detail_answer(409, "二维码已被使用");
        confirm_ticket_locked(it->second, nick.text);
        return ok_answer();
      }));

  add("GET", "/api/auth/wechat/config", open([this](Req, Params) -> Answer {
        ojson j;
        j["enabled"] = wechat_config.enabled;
        j["official"] = wechat_config.official;
        j["mock"] = wechat_config.mock;
        return json_answer(j);
      }));

  add("POST", "/api/auth/wechat/bind-ticket",
      signed_in([this, new_ticket](Req, Params, StoredUser& u) -> Answer {
        if (!wechat_config.enabled) return detail_answer(403, "微信登录未开启");
        if (u.user.wechat_bound) return detail_answer(409, "当前账号已绑定微信");
        return new_ticket("bind", u.user.id);
      }));

  add("POST", "/api/auth/unbind-wechat", signed_in([](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field pass = field(*body, "password");
        if (pass.wrong()) return wrong_field("password");
        // Refused while the account has no password. Clearing the openid lets another account bind
        // the same WeChat account afterwards.
        if (!u.user.wechat_bound) return detail_answer(400, "当前账号未绑定微信");
        if (!u.user.password) return detail_answer(400, "请先设置登录密码，再解绑微信");
        if (!pass.text || *pass.text != *u.user.password) return detail_answer(400, "密码错误");
        u.user.wechat_bound = false;
        u.wechat_openid.reset();
        return json_answer(profile_json(u.user));
      }));

  // -- profile and phone --

  add("GET", "/api/auth/me", signed_in([](Req, Params, StoredUser& u) -> Answer {
        return json_answer(profile_json(u.user));
      }));

  add("PATCH", "/api/auth/me", signed_in([](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field name = field(*body, "display_name");
        if (name.wrong()) return wrong_field("display_name");
        // An absent member leaves the name alone; null or a blank string clears it; more than 32
        // code points after trimming gets 400.
        if (name.present) {
          std::string t = name.text ? trim(*name.text) : std::string();
          if (code_points(t) > 32) return detail_answer(400, "昵称不能超过 32 个字符");
          u.user.display_name = t.empty() ? std::nullopt : std::optional<std::string>(t);
        }
        return json_answer(profile_json(u.user));
      }));

  add("POST", "/api/auth/bind-phone",
      signed_in([find_by_phone, take_code](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        for (const char* key : {"phone", "sms_code"}) {
          if (!field(*body, key).text) return missing_field(key);
        }
        const std::string phone = *field(*body, "phone").text;
        if (!valid_phone(phone)) return detail_answer(400, "手机号格式不正确");
        StoredUser* owner = find_by_phone(phone);
        // The caller's own number may be bound again, which consumes a new code and marks it
        // verified.
        if (owner != nullptr && owner != &u) return detail_answer(409, "该手机号已被其他账号绑定");
        if (!take_code(phone, field(*body, "sms_code").text)) {
          return detail_answer(400, "验证码错误或已过期");
        }
        u.user.phone = phone;
        u.user.phone_verified = true;
        return json_answer(profile_json(u.user));
      }));

  add("POST", "/api/auth/unbind-phone", signed_in([](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field pass = field(*body, "password");
        if (pass.wrong()) return wrong_field("password");
        if (!u.user.phone) return detail_answer(400, "当前账号未绑定手机号");
        // The password is checked only when the account has one.
        if (u.user.password && (!pass.text || *pass.text != *u.user.password)) {
          return detail_answer(400, "密码错误");
        }
        u.user.phone.reset();
        u.user.phone_verified = false;
        return json_answer(profile_json(u.user));
      }));

  add("POST", "/api/avatars", signed_in([this](Req rec, Params, StoredUser& u) -> Answer {
        const std::string type = rec.header("Content-Type");
        // rfind at position 0 is a prefix test, so "multipart/form-data; boundary=..." passes.
        auto parts = type.rfind("multipart/form-data", 0) == 0 ? parse_multipart(type, rec.body)
                                                               : std::nullopt;
        if (!parts) return detail_answer(400, "请求格式错误，应为 multipart/form-data");
        // Only the first part named "file" is used; other parts are ignored.
        auto file = std::find_if(parts->begin(), parts->end(),
                                 [](const Part& p) { return p.name == "file"; });
        if (file == parts->end()) return detail_answer(400, "请上传图片文件");
        const std::string ext = avatar_extension(lower_ascii(trim(file->content_type)));
        if (ext.empty()) return detail_answer(415, "仅支持 PNG、JPEG、GIF 或 WebP 图片");
        if (file->content.size() > kAvatarMaxBytes)
          return detail_answer(413, "图片大小不能超过 4MB");
        // avatar_counter is shared by all users, so every upload gets a new URL and earlier
        // avatars remain served. For example, user 2's third upload overall is /avatars/2-3.png.
        // The stored content type is the part's type as sent.
        const std::string url = "/avatars/" + std::to_string(u.user.id) + "-" +
                                std::to_string(++avatar_counter) + ext;
        media[url] = StoredMedia{file->content_type, file->content};
        avatars.push_back({u.user.username, file->filename, file->content_type, file->content,
                           url});
        u.user.avatar_url = url;
        return json_answer(profile_json(u.user));
      }));

  // -- news --

  add("GET", "/api/channels", signed_in([this](Req, Params, StoredUser&) -> Answer {
        std::vector<ServiceChannel> list;
        for (const auto& [id, c] : channels) list.push_back(c);
        // Sorted by sort_order; the stable sort keeps id order for equal values. Counts exclude
        // recalled messages, and each channel scans every message.
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
        ojson out = ojson::array();
        for (const auto& c : list) {
          std::int64_t count = 0;
          for (const auto& [id, m] : messages) {
            if (!m.is_recalled && m.channel_id == c.id) ++count;
          }
          out.push_back(channel_json(c, count));
        }
        return json_answer(out);
      }));

  add("GET", "/api/messages", signed_in([this](Req rec, Params, StoredUser&) -> Answer {
        std::int64_t limit = 50;
        std::optional<std::int64_t> before;
        std::optional<std::int64_t> channel;
        // Newest first by id. limit=0 gives an empty list, and larger values are capped at 200.
        if (auto v = rec.param("limit")) {
          auto n = parse_int64(*v);
          if (!n || *n < 0) return detail_answer(422, "参数 limit 无效");
          limit = std::min(*n, kHistoryMaxLimit);
        }
        if (auto v = rec.param("before_id")) {
          before = parse_int64(*v);
          if (!before) return detail_answer(422, "参数 before_id 无效");
        }
        if (auto v = rec.param("channel_id")) {
          channel = parse_int64(*v);
          if (!channel) return detail_answer(422, "参数 channel_id 无效");
        }
        // The search is case-insensitive for ASCII only and matches a substring of the title or
        // the body. A blank q matches everything.
        const std::string q = lower_ascii(trim(rec.param("q").value_or("")));
        ojson out = ojson::array();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
          // The limit is checked before filtering, so it counts only messages that passed all
          // filters.
          if (static_cast<std::int64_t>(out.size()) >= limit) break;
          const ServiceMessage& m = it->second;
          if (m.is_recalled) continue;
          // before_id is exclusive: before_id=10 starts at id 9.
          if (before && m.id >= *before) continue;
          // Channel 0 asks for the messages without a channel.
          if (channel && (*channel == 0 ? m.channel_id.has_value() : m.channel_id != *channel)) {
            continue;
          }
          if (!q.empty() && lower_ascii(m.title).find(q) == std::string::npos &&
              lower_ascii(m.body).find(q) == std::string::npos) {
            continue;
          }
          out.push_back(to_json(m));
        }
        return json_answer(out);
      }));

  auto valid_kind = [](std::string_view k) { return k == "saved" || k == "later"; };

  add("GET", "/api/library/ids", signed_in([this](Req, Params, StoredUser& u) -> Answer {
        ojson j;
        for (const char* kind : {"saved", "later"}) {
          auto it = library.find({u.user.id, kind});
          // Both kinds are always present, as an empty array when the user has no list.
          j[kind] = it == library.end() ? std::vector<std::int64_t>{} : it->second;
        }
        return json_answer(j);
      }));

  add("GET", "/api/library",
      signed_in([this, valid_kind](Req rec, Params, StoredUser& u) -> Answer {
        auto kind = rec.param("kind");
        if (!kind) return detail_answer(422, "缺少参数 kind");
        if (!valid_kind(*kind)) return detail_answer(400, "不支持的文库类型");
        ojson out = ojson::array();
        if (auto it = library.find({u.user.id, *kind}); it != library.end()) {
          // Keeps the stored order and skips ids whose message is missing or recalled.
          for (std::int64_t id : it->second) {
            auto m = messages.find(id);
            if (m != messages.end() && !m->second.is_recalled) out.push_back(to_json(m->second));
          }
        }
        return json_answer(out);
      }));

  add("POST", "/api/library",
      signed_in([this, valid_kind](Req rec, Params, StoredUser& u) -> Answer {
        Answer error;
        auto body = object_body(rec, error);
        if (!body) return error;
        Field kind = field(*body, "kind");
        if (!kind.text) return missing_field("kind");
        auto id = body->find("message_id");
        // message_id must be a JSON integer; a numeric string such as "5" is refused as missing.
        if (id == body->end() || !id->is_number_integer()) return missing_field("message_id");
        if (!valid_kind(*kind.text)) return detail_answer(400, "不支持的文库类型");
        const std::int64_t mid = id->get<std::int64_t>();
        // A recalled message can still be added, because only existence is checked.
        if (!messages.contains(mid)) return detail_answer(404, "消息不存在");
        auto& list = library[{u.user.id, *kind.text}];
        // New ids go to the front and duplicates leave the list unchanged. For example, {12, 5}
        // plus 20 gives {20, 12, 5}; adding 5 again changes nothing.
        if (std::find(list.begin(), list.end(), mid) == list.end()) list.insert(list.begin(), mid);
        return ok_answer();
      }));

  add("DELETE", "/api/library/:kind/:id",
      signed_in([this, valid_kind](Req, Params p, StoredUser& u) -> Answer {
        if (!valid_kind(p[0])) return detail_answer(400, "不支持的文库类型");
        auto id = parse_int64(p[1]);
        if (!id) return detail_answer(422, "消息编号无效");
        // Answers ok even when the list or the id is absent.
        if (auto it = library.find({u.user.id, p[0]}); it != library.end()) {
          std::erase(it->second, *id);
        }
        return ok_answer();
      }));

  // -- pages for trying the client by hand --

  add("GET", "/wechat/qr/:file", [](Req, Params p) -> Answer {
    std::string t = p[0];
    // Strips ".svg" only when something would remain, so "x.svg" becomes "x" while ".svg" alone is
    // kept. The ticket does not have to exist.
    if (t.size() > 4 && t.ends_with(".svg")) t.resize(t.size() - 4);
    return {200, qr_svg(t), "image/svg+xml"};
  });
  add("GET", "/wechat/mock/:ticket", [](Req, Params p) -> Answer {
    // Served for any ticket string; only the confirm request checks it.
    return {200, mock_page(p[0]), "text/html; charset=utf-8"};
  });
  // The updater's release manifest, so that 检查更新 has an answer in the demo. Its archive is
  // not served: the manifest is for "no newer release".
  add("GET", "/releases/latest.json", [this](Req, Params) -> Answer {
    ojson j;
    // The version comes from the service options, so a test can present any release as the latest.
    j["version"] = options.release_version;
    j["notes"] = "测试服务的发布清单";
    j["pub_date"] = "2026-01-01T00:00:00Z";
    j["platforms"]["linux-x86_64"] = {{"url", base_url + "/releases/none.tar.gz"},
                                      {"signature", "none"}};
    return json_answer(j);
  });
}

// ---- store API for tests ------------------------------------------------------------------------

namespace {

// Applies only the keys it knows and silently ignores values of the wrong type. title, body and
// level can be replaced but not cleared; link, cover, channel_id and audio are cleared by null.
void apply_update(ServiceMessage& m, const json& changes) {
  auto text = [&](const char* key, std::string& target) {
    if (auto it = changes.find(key); it != changes.end() && it->is_string()) target = *it;
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& target) {
    auto it = changes.find(key);
    if (it == changes.end()) return;
    if (it->is_string()) {
      target = it->get<std::string>();
    } else if (it->is_null()) {
      target.reset();
    }
  };
  text("title", m.title);
  text("body", m.body);
  optional_text("link", m.link);
  if (auto it = changes.find("channel_id"); it != changes.end()) {
    if (it->is_number_integer()) {
      m.channel_id = it->get<std::int64_t>();
    } else if (it->is_null()) {
      m.channel_id.reset();
    }
  }
  text("level", m.level);
  // An array replaces the whole list, dropping any element that is not a string.
  if (auto it = changes.find("images"); it != changes.end() && it->is_array()) {
    m.images.clear();
    for (const auto& e : *it) {
      if (e.is_string()) m.images.push_back(e.get<std::string>());
    }
  }
  optional_text("cover", m.cover);
  if (auto it = changes.find("audio"); it != changes.end()) {
    if (it->is_object()) {
      ServiceAudio a;
      a.id = it->value("id", std::string());
      a.url = it->value("url", std::string());
      a.name = it->value("name", std::string());
      // Members missing from the audio object default to empty strings and a size of 0.
      a.size = it->value("size", std::int64_t{0});
      a.mime = it->value("mime", std::string());
      m.audio = a;
    } else if (it->is_null()) {
      m.audio.reset();
    }
  }
}

}  // namespace

std::int64_t TestService::add_user(ServiceUser user) {
  std::lock_guard lock(impl_->store_mutex);
  for (const auto& [id, u] : impl_->users) {
    // A duplicate name throws before any id is assigned, so the store is unchanged.
    if (u.user.username == user.username) {
      throw std::invalid_argument("test service: username taken: " + user.username);
    }
  }
  // Id 0 takes the highest id plus 1. An explicit id replaces any stored user with that id.
  if (user.id == 0) user.id = impl_->users.empty() ? 1 : impl_->users.rbegin()->first + 1;
  if (user.created_at.empty()) user.created_at = now_text();
  const std::int64_t id = user.id;
  std::optional<std::string> openid;
  // A pre-bound user gets the openid "user:<id>", the same one a nicknameless bind scan for that
  // user would produce.
  if (user.wechat_bound) openid = "user:" + std::to_string(id);
  impl_->users[id] = StoredUser{std::move(user), openid};
  return id;
}

std::optional<ServiceUser> TestService::user(std::string_view username) const {
  std::lock_guard lock(impl_->store_mutex);
  for (const auto& [id, u] : impl_->users) {
    if (u.user.username == username) return u.user;
  }
  return std::nullopt;
}

// Throws for an unknown user. The token works like one from login.
std::string TestService::issue_token(std::string_view username) {
  std::lock_guard lock(impl_->store_mutex);
  for (const auto& [id, u] : impl_->users) {
    if (u.user.username == username) return impl_->new_token_locked(id);
  }
  throw std::invalid_argument("test service: no user " + std::string(username));
}

void TestService::revoke_tokens(std::string_view username) {
  std::lock_guard lock(impl_->store_mutex);
  // Removes every token of the named user. Tokens whose user is no longer stored are kept.
  std::erase_if(impl_->tokens, [&](const auto& t) {
    auto u = impl_->users.find(t.second);
    return u != impl_->users.end() && u->second.user.username == username;
  });
}

// The last code sent to that number that has not been consumed yet.
std::optional<std::string> TestService::sms_code(std::string_view phone) const {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->sms_codes.find(std::string(phone));
  if (it == impl_->sms_codes.end()) return std::nullopt;
  return it->second;
}

void TestService::set_public_config(ServicePublicConfig config) {
  std::lock_guard lock(impl_->store_mutex);
  impl_->public_config = config;
}

void TestService::set_wechat_config(ServiceWechatConfig config) {
  std::lock_guard lock(impl_->store_mutex);
  impl_->wechat_config = config;
}

std::optional<WechatTicketState> TestService::wechat_ticket(std::string_view ticket) const {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->tickets.find(std::string(ticket));
  if (it == impl_->tickets.end()) return std::nullopt;
  // Even this const reader can mark a ticket as expired, because the store lives behind impl_.
  refresh_ticket(it->second);
  const StoredTicket& t = it->second;
  return WechatTicketState{t.ticket,  t.purpose, t.status,
                           t.user_id, t.detail,  seconds_left(t.expires_at)};
}

void TestService::set_wechat_ticket_status(std::string_view ticket, std::string status,
                                           std::optional<std::string> detail) {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->tickets.find(std::string(ticket));
  // An unknown ticket is ignored. The status is not validated, so setting "pending" reopens a
  // ticket, while any value other than "pending" or "scanning" makes it unconfirmable.
  if (it == impl_->tickets.end()) return;
  it->second.status = std::move(status);
  it->second.detail = std::move(detail);
}

bool TestService::confirm_wechat_ticket(std::string_view ticket,
                                        const std::optional<std::string>& nickname) {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->tickets.find(std::string(ticket));
  if (it == impl_->tickets.end()) return false;
  refresh_ticket(it->second);
  // Returns false for an unknown ticket and for one that is not open, including one that expires
  // at this check.
  if (!ticket_open(it->second)) return false;
  impl_->confirm_ticket_locked(it->second, nickname);
  return true;
}

std::int64_t TestService::add_channel(ServiceChannel channel) {
  std::lock_guard lock(impl_->store_mutex);
  auto& cs = impl_->channels;
  if (channel.id == 0) {
    // Same id rule as messages: the highest id plus 1 (at least 1), and an explicit id replaces
    // the channel stored under it.
    channel.id = cs.empty() ? 1 : std::max<std::int64_t>(cs.rbegin()->first, 0) + 1;
  }
  const std::int64_t id = channel.id;
  cs[id] = std::move(channel);
  return id;
}

// Returned in id order, not by sort_order.
std::vector<ServiceChannel> TestService::channels() const {
  std::lock_guard lock(impl_->store_mutex);
  std::vector<ServiceChannel> out;
  for (const auto& [id, c] : impl_->channels) out.push_back(c);
  return out;
}

std::int64_t TestService::add_message(ServiceMessage message) {
  std::lock_guard lock(impl_->store_mutex);
  return impl_->store_message_locked(std::move(message));
}

// Stores the message, then broadcasts it under the same lock, so a stream's backlog and the live
// event cannot both miss it.
std::int64_t TestService::publish(ServiceMessage message) {
  std::lock_guard lock(impl_->store_mutex);
  const std::int64_t id = impl_->store_message_locked(std::move(message));
  const ServiceMessage& m = impl_->messages.at(id);
  impl_->broadcast_locked(event_frame(m.type, id, to_json(m)));
  return id;
}

// Returns false only for an unknown id. The event repeats the changes as given, including keys
// apply_update ignored, and a "type" or "id" key in changes cannot override the event's own.
// Non-object changes alter nothing but still broadcast an update.
bool TestService::update_message(std::int64_t id, const nlohmann::json& changes) {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->messages.find(id);
  if (it == impl_->messages.end()) return false;
  if (changes.is_object()) apply_update(it->second, changes);
  ojson event;
  event["type"] = "update";
  event["id"] = id;
  if (changes.is_object()) {
    for (const auto& [k, v] : changes.items()) {
      if (k != "type" && k != "id") event[k] = v;
    }
  }
  impl_->broadcast_locked(event_frame("update", id, event));
  return true;
}

// The message is kept but marked. History, library lists, channel counts and the stream backlog
// skip it, and recalling it again broadcasts again.
bool TestService::recall_message(std::int64_t id) {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->messages.find(id);
  if (it == impl_->messages.end()) return false;
  it->second.is_recalled = true;
  ojson event;
  event["type"] = "recall";
  event["id"] = id;
  impl_->broadcast_locked(event_frame("recall", id, event));
  return true;
}

// The bytes reach every stream as they are, unframed.
void TestService::broadcast_raw(const std::string& bytes) {
  std::lock_guard lock(impl_->store_mutex);
  impl_->broadcast_locked(bytes);
}

// Includes recalled messages, in id order.
std::vector<ServiceMessage> TestService::messages() const {
  std::lock_guard lock(impl_->store_mutex);
  std::vector<ServiceMessage> out;
  for (const auto& [id, m] : impl_->messages) out.push_back(m);
  return out;
}

std::optional<ServiceMessage> TestService::message(std::int64_t id) const {
  std::lock_guard lock(impl_->store_mutex);
  auto it = impl_->messages.find(id);
  if (it == impl_->messages.end()) return std::nullopt;
  return it->second;
}

// An unknown user or kind gives an empty list, unlike set_library, which throws.
std::vector<std::int64_t> TestService::library(std::string_view username,
                                               std::string_view kind) const {
  std::lock_guard lock(impl_->store_mutex);
  for (const auto& [id, u] : impl_->users) {
    if (u.user.username != username) continue;
    auto it = impl_->library.find({id, std::string(kind)});
    return it == impl_->library.end() ? std::vector<std::int64_t>{} : it->second;
  }
  return {};
}

// Replaces the whole list. The ids are not checked against stored messages.
void TestService::set_library(std::string_view username, std::string_view kind,
                              std::vector<std::int64_t> ids) {
  std::lock_guard lock(impl_->store_mutex);
  for (const auto& [id, u] : impl_->users) {
    if (u.user.username == username) {
      impl_->library[{id, std::string(kind)}] = std::move(ids);
      return;
    }
  }
  throw std::invalid_argument("test service: no user " + std::string(username));
}

std::vector<AvatarUpload> TestService::avatar_uploads() const {
  std::lock_guard lock(impl_->store_mutex);
  return impl_->avatars;
}

// A path that is already stored is replaced. GET requests for this exact path are answered with
// these bytes before any route is tried.
void TestService::add_media(std::string path, std::string content_type, std::string bytes) {
  std::lock_guard lock(impl_->store_mutex);
  impl_->media[std::move(path)] = StoredMedia{std::move(content_type), std::move(bytes)};
}

}  // namespace velmora::testing
