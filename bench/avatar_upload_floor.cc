// The floor of the avatar benchmark (poster_bench.mjs): one bare libcurl multipart upload of a
// file to the service's avatar endpoint, as the program's request is made (one part named
// "file"), timed from the start of the request to the service's answer.
//
// usage: avatar_upload_floor SERVER_URL TOKEN FILE
// Prints "upload-ms MS STATUS" on success; exits 1 with the reason otherwise.

#include <chrono>
#include <cstdio>
#include <string>

#include <curl/curl.h>

namespace {

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: avatar_upload_floor SERVER_URL TOKEN FILE\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = std::string(argv[1]) + "/api/avatars";
  const std::string bearer = std::string("Authorization: Bearer ") + argv[2];
  std::string body;

  const auto start = std::chrono::steady_clock::now();
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, argv[3]);
  curl_mime_type(part, "image/png");
  curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
  // The program sends its bodies at once, without waiting for a "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const auto end = std::chrono::steady_clock::now();

  curl_slist_free_all(headers);
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  if (code != CURLE_OK || status < 200 || status > 299) {
    std::fprintf(stderr, "upload failed: %s, status %ld: %s\n", curl_easy_strerror(code), status,
                 body.c_str());
    return 1;
  }
  std::printf("upload-ms %.3f %ld\n",
              std::chrono::duration<double, std::milli>(end - start).count(), status);
  return 0;
}
