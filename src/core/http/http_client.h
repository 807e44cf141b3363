#pragma once

#include <chrono>

namespace velmora {

// The one shared client of the request API. Copies of its handle share it.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Zero means no limit on the whole request (the live stream).
  std::chrono::milliseconds total_timeout{60'000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace velmora
