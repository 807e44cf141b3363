/*
 * Holds the shared state of the in-process HTTP test service: an httplib server on its own thread,
 * a request log, scripted replies and an in-memory store of users, tokens, tickets, channels,
 * messages and media. Each request is recorded first. It is then answered from a matching script,
 * or from the live-stream path, or from the route table. Three separate locks guard separate
 * state: log_mutex the log, script_mutex the scripts, and store_mutex everything from users to
 * avatar_counter. The `_locked` helpers are called with store_mutex already held. Each open store
 * stream owns a StreamSubscriber, which broadcast_locked fills with frames.
 */
#pragma once

// The inside of TestService, shared by the server plumbing (test_service.cc) and the endpoints
// (service_api.cc).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/test_service.h"

namespace velmora::testing {

// What route() produces; on_request copies status, body and type into the httplib response, and
// the defaults give a 200 JSON answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// One open store stream: the frames the store published and the connection has not sent yet.
struct StreamSubscriber {
  // Guards frames; the stream provider swaps the whole deque out under it, so writes to the socket
  // happen without the lock.
  std::mutex mutex;
  // Woken by broadcast_locked when a frame is queued and by stop() so a waiting provider sees
  // `stopping`.
  std::condition_variable cv;
  std::deque<std::string> frames;
};

struct StoredUser {
  ServiceUser user;
  std::optional<std::string> wechat_openid;
};

struct StoredTicket {
  std::string ticket;
  std::string purpose;
  std::string status = "pending";
  std::optional<std::int64_t> user_id;
  std::optional<std::string> detail;
  std::optional<std::string> token;  // issued when a login ticket is confirmed
  // steady_clock, so a change of the wall clock during a test cannot expire or revive a ticket.
  std::chrono::steady_clock::time_point expires_at;
};

struct StoredMedia {
  std::string content_type;
  std::string bytes;
};

// take_script matches method exactly and path through path_matches: a path containing '?' must
// equal the whole target, query included.
struct ScriptEntry {
  std::string method;
  std::string path;
  Reply reply;
};

using PathParams = std::vector<std::string>;

struct Route {
  std::string method;
  std::vector<std::string> segments;  // ":x" matches any one segment
  std::function<Answer(const RecordedRequest&, const PathParams&)> handler;
};

struct TestService::Impl {
  explicit Impl(ServiceOptions o);

  ServiceOptions options;
  httplib::Server server;
  // Runs listen_after_bind; joined once by stop().
  std::thread thread;
  // The bound port, which the OS chooses when options.port is 0.
  int port = 0;
  std::string base_url;

  // Set by stop() and read without a lock by pause() and the store stream providers.
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  std::mutex join_mutex;  // one stop() joins, others wait for it

  mutable std::mutex log_mutex;
  mutable std::condition_variable log_cv;
  std::vector<RecordedRequest> log;

  std::mutex script_mutex;
  std::vector<ScriptEntry> scripts;
  std::vector<StreamScript> stream_scripts;
  // Number of open streams, kept by StreamCounter; wait_for_streams polls it.
  std::atomic<std::size_t> streams{0};

  // Everything below is guarded by store_mutex.
  mutable std::mutex store_mutex;
  std::map<std::int64_t, StoredUser> users;
  std::map<std::string, std::int64_t> tokens;
  std::map<std::string, std::string> sms_codes;
  std::map<std::string, StoredTicket> tickets;
  std::map<std::int64_t, ServiceChannel> channels;
  std::map<std::int64_t, ServiceMessage> messages;
  std::map<std::pair<std::int64_t, std::string>, std::vector<std::int64_t>> library;
  std::vector<AvatarUpload> avatars;
  std::map<std::string, StoredMedia> media;
  ServicePublicConfig public_config;
  ServiceWechatConfig wechat_config;
  std::vector<std::shared_ptr<StreamSubscriber>> subscribers;
  // Seeded from random_device, so values differ between runs.
  std::mt19937_64 rng{std::random_device{}()};
  std::int64_t avatar_counter = 0;

  std::vector<Route> routes;

  // test_service.cc
  void on_request(const httplib::Request& req, httplib::Response& res);
  RecordedRequest record(const httplib::Request& req);
  std::optional<Reply> take_script(const RecordedRequest& rec);
  std::optional<StreamScript> take_stream_script();
  bool pause(std::chrono::milliseconds d);  // false when the service stops meanwhile
  void serve_reply(const Reply& reply, const httplib::Request& req, httplib::Response& res);
  void serve_scripted_stream(StreamScript script, const httplib::Request& req,
                             httplib::Response& res);
  void serve_store_stream(const RecordedRequest& rec, const httplib::Request& req,
                          httplib::Response& res);
  // Appends one frame to every subscriber's queue; subscribers is guarded by store_mutex, so the
  // caller holds it.
  void broadcast_locked(const std::string& frame);

  // service_api.cc
  void install_routes();
  Answer route(const RecordedRequest& rec);
  // The signed-in user's id, or the 401 answer.
  std::optional<std::int64_t> authenticate_locked(const RecordedRequest& rec, Answer& error);
  // serve_store_stream queues the messages this returns as frames before it subscribes, under the
  // same lock.
  std::vector<ServiceMessage> backlog_locked(std::int64_t last_id) const;
  std::int64_t store_message_locked(ServiceMessage m);
  std::string new_token_locked(std::int64_t user_id);
  void confirm_ticket_locked(StoredTicket& t, const std::optional<std::string>& nickname);
  std::string random_hex(std::size_t bytes);
};

// Helpers shared by both halves.
std::string now_text();  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
// One server-sent event: "event:", "id:" and "data:" lines ended by a blank line.
std::string event_frame(std::string_view kind, std::int64_t id, const nlohmann::ordered_json& data);
std::string dump_json(const nlohmann::ordered_json& j);
Answer detail_answer(int status, std::string_view text);
std::optional<std::int64_t> parse_int64(std::string_view text);

}  // namespace velmora::testing
