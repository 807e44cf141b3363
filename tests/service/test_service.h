#pragma once

// A fake of the news service for tests and for trying the client locally: the whole request API
// and the live stream, served on loopback from an in-memory store. Tests can script raw answers
// (status, bytes, delay, dropped or reset connections), script the stream byte by byte, read
// every request that arrived and change the store while streams are open.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Off by default: every answer closes its connection, so a client never retries a scripted
  // drop on a reused connection and each request in the log is one attempt.
  bool keep_alive = false;
  // A comment block (": ping") on idle live streams; zero sends none.
  std::chrono::milliseconds stream_ping{15000};
  // The code every SMS "sends".
  std::string sms_code = "123456";
  // At most this many of the newest messages go out as backlog when a stream connects.
  std::size_t stream_backlog_limit = 200;
  // Worker threads of the HTTP server; each open stream or delayed answer holds one.
  std::size_t threads = 32;
  // The version the release manifest at /releases/latest.json offers, with nothing to download:
  // a client of this version or newer finds no newer release there.
  std::string release_version = "0.0.0";
};

// ---- store records ----------------------------------------------------------------------------

struct ServiceAudio {
  std::string id;
  std::string url;
  std::string name;
  std::int64_t size = 0;
  std::string mime;
};

struct ServiceMessage {
  std::int64_t id = 0;  // 0: the store picks the next free id
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::int64_t> channel_id;
  std::string level = "normal";
  std::string type = "message";  // also the event kind when published on the stream
  std::vector<std::string> images;
  std::optional<std::string> cover;
  std::optional<ServiceAudio> audio;
  bool is_recalled = false;
  std::string created_at;  // empty: now, when stored
};

struct ServiceChannel {
  std::int64_t id = 0;  // 0: the store picks the next free id
  std::string name;
  std::int64_t sort_order = 0;
};

struct ServiceUser {
  std::int64_t id = 0;  // 0: the store picks the next free id
  std::string username;
  std::optional<std::string> password;  // none: has_password is false
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string role = "reader";
  std::optional<std::string> phone;
  bool phone_verified = false;
  std::string vip_status = "none";
  std::optional<std::int64_t> vip_days_left;
  std::optional<std::string> vip_expires_at;
  bool wechat_bound = false;
  std::string created_at;         // empty: now, when stored
  std::string status = "active";  // "pending": registered, waiting for review; cannot sign in
};

struct ServicePublicConfig {
  bool register_enabled = true;
  bool sms_required = false;
  std::int64_t sms_resend_seconds = 60;
  bool register_review = false;  // new accounts wait for review
};

struct ServiceWechatConfig {
  bool enabled = true;
  bool official = false;
  bool mock = true;
};

struct WechatTicketState {
  std::string ticket;
  std::string purpose;  // "login" or "bind"
  // "pending", "scanning", "confirmed", "expired", "cancelled" or "failed"
  std::string status;
  std::optional<std::int64_t> user_id;  // the signed-in user (confirmed login) or binder (bind)
  std::optional<std::string> detail;
  std::int64_t expires_in = 0;  // seconds left
};

struct AvatarUpload {
  std::string username;
  std::string filename;
  std::string content_type;
  std::string bytes;
  std::string url;  // the avatar_url the profile now carries
};

// JSON forms as the service answers them (members in the order the client's records list them).
nlohmann::ordered_json to_json(const ServiceMessage& m);
nlohmann::ordered_json to_json(const ServiceAudio& a);

// ---- scripting --------------------------------------------------------------------------------

enum class ReplyMode {
  answer,    // status, headers and body
  close,     // close the connection without any answer
  reset,     // reset the connection (TCP RST) without any answer
  truncate,  // the head announces the whole body, only truncate_at bytes follow, then close
};

struct Reply {
  int status = 200;
  std::string body;                    // raw bytes
  HeaderList headers;                  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};  // before anything is answered
  ReplyMode mode = ReplyMode::answer;
  std::size_t truncate_at = 0;
  bool once = true;  // false: answers every matching request until clear_scripts()

  static Reply json(int status, const nlohmann::json& body);
  static Reply detail(int status, std::string_view text);  // {"detail": text}
  static Reply dropped(ReplyMode mode = ReplyMode::close);
};

struct StreamChunk {
  std::string bytes;                   // sent as one piece
  std::chrono::milliseconds pause{0};  // before this chunk
};

enum class StreamEnd {
  close,  // the body ends normally
  reset,  // the connection is reset mid-body
  hold,   // stays open and silent until the client leaves or the service stops
};

struct StreamScript {
  std::vector<StreamChunk> chunks;
  StreamEnd end = StreamEnd::close;
  bool once = true;
};

// ---- request log ------------------------------------------------------------------------------

struct RecordedRequest {
  std::string method;
  std::string path;                                // percent-decoded, without the query
  std::string target;                              // exactly as sent: path and query
  std::string query;                               // raw query, without "?"; empty when none
  std::multimap<std::string, std::string> params;  // decoded query pairs
  HeaderList headers;                              // names as sent; order not kept
  std::string body;                                // raw bytes, multipart bodies included

  bool has_header(std::string_view name) const;     // case-insensitive
  std::string header(std::string_view name) const;  // first value, or empty
  std::optional<std::string> param(std::string_view key) const;
  nlohmann::json json() const;  // the body parsed; a discarded value when it is not JSON
};

// ---- the service ------------------------------------------------------------------------------

class TestService {
 public:
  // Binds and starts serving before it returns; throws std::runtime_error when it cannot bind.
  explicit TestService(const ServiceOptions& options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT", no trailing "/"
  int port() const;
  // Ends open streams and delayed answers, stops the server and joins its threads. Idempotent.
  void stop();

  // Scripted answers come before the store. A path containing "?" matches the raw target;
  // otherwise it matches the decoded path whatever the query. The oldest matching script wins.
  void script(std::string method, std::string path, Reply reply);
  // Scripted live streams come before the store's stream (after script() answers for the path).
  void script_stream(StreamScript script);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  // True once at least n requests are in the log.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Live streams currently connected (store or scripted).
  std::size_t open_streams() const;
  bool wait_for_streams(std::size_t n, std::chrono::milliseconds timeout) const;

  // Users and sessions.
  std::int64_t add_user(ServiceUser user);  // throws std::invalid_argument on a taken username
  std::optional<ServiceUser> user(std::string_view username) const;
  std::string issue_token(std::string_view username);  // throws when there is no such user
  void revoke_tokens(std::string_view username);
  std::optional<std::string> sms_code(std::string_view phone) const;  // the last code sent

  void set_public_config(ServicePublicConfig config);
  void set_wechat_config(ServiceWechatConfig config);
  std::optional<WechatTicketState> wechat_ticket(std::string_view ticket) const;
  void set_wechat_ticket_status(std::string_view ticket, std::string status,
                                std::optional<std::string> detail = std::nullopt);
  // What the mock-confirm endpoint does; false for an unknown, expired or used ticket.
  bool confirm_wechat_ticket(std::string_view ticket,
                             const std::optional<std::string>& nickname = {});

  // Channels and messages.
  std::int64_t add_channel(ServiceChannel channel);
  std::vector<ServiceChannel> channels() const;
  std::int64_t add_message(ServiceMessage message);  // history only; no event
  std::int64_t publish(ServiceMessage message);      // stored and sent to open streams
  // Applies the known members of changes, then sends {"type":"update","id":id, ...changes}.
  bool update_message(std::int64_t id, const nlohmann::json& changes);
  // Marks it recalled, then sends {"type":"recall","id":id}.
  bool recall_message(std::int64_t id);
  // Raw bytes to every open store stream, for malformed events.
  void broadcast_raw(const std::string& bytes);
  std::vector<ServiceMessage> messages() const;  // ascending id
  std::optional<ServiceMessage> message(std::int64_t id) const;

  // Library, per user and kind ("saved", "later"), newest addition first.
  std::vector<std::int64_t> library(std::string_view username, std::string_view kind) const;
  void set_library(std::string_view username, std::string_view kind, std::vector<std::int64_t> ids);

  std::vector<AvatarUpload> avatar_uploads() const;

  // Serves bytes at path (GET, no sign-in), for pictures and audio that messages point to.
  void add_media(std::string path, std::string content_type, std::string bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
