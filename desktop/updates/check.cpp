/*
 * Fetches the release channel over HTTPS with libcurl and turns it into an update-check result.
 * fetch_channel initializes curl once per process and configures an easy handle owned by Client.
 * The configuration sets headers, HTTPS only, time-outs and peer and host verification. The body
 * is streamed through collect into Body, which aborts on a status other than 200 or past
 * kMaxChannelBytes. After the transfer, an oversized body is reported first, then a refused
 * status, then the curl code. find_update chains the running version, the fetch and
 * evaluate_channel; check_for_updates logs any failure and returns Failed.
 */
#include "updates/check.hpp"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "catalogue/catalogue.hpp"
#include "lib/log.hpp"
#include "updates/build_settings.hpp"
#include "updates/channel.hpp"
#include "updates/status_text.hpp"
#include "updates/version.hpp"

namespace quillet::updates {
namespace {

constexpr std::string_view kInitFailed = "Unable to initialize update checking";
constexpr std::string_view kFetchFailed = "Unable to fetch the release channel";
constexpr std::string_view kReadFailed = "Unable to read the release channel";
constexpr std::string_view kTooLarge = "Release channel response is too large";

// Owns one easy handle and the header list it points to.
struct Client {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  // curl writes its detailed error text here; zero-filling means an empty buffer stands for "no
  // detail".
  char error_text[CURL_ERROR_SIZE] = {};

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The handle is cleaned up only if it was created; curl_slist_free_all accepts a null list.
  ~Client() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
};

// What the write callback collected; it stops the transfer rather than read past the limit
// or read the body of a refused status.
struct Body {
  CURL* handle = nullptr;
  std::string bytes{};
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  long status = 0;
  curl_easy_getinfo(body.handle, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked on every chunk. Returning a count other than n makes curl abort the
  // transfer, so the body of a refused status is never stored.
  if (status != 200) return 0;
  const size_t n = size * count;
  // `room` is the space left up to the limit plus one byte. The append never passes that, so
  // `room` cannot underflow. For example, with 16380 bytes held and a 10-byte chunk, 5 are
  // appended; the size reaches 16385, which is past 16384, so the body is too large.
  const size_t room = kMaxChannelBytes + 1 - body.bytes.size();
  body.bytes.append(data, std::min(n, room));
  if (body.bytes.size() > kMaxChannelBytes) {
    body.too_large = true;
    return 0;
  }
  return n;
}

Error client_error(CURLcode code, const char* detail) {
  // Prefers curl's detailed buffer and falls back to the generic text for the code when the buffer
  // is empty.
  return Error::message(detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

Status global_init() {
  // call_once runs curl_global_init a single time even when checks overlap. Its result is kept and
  // returned to every later caller.
  static std::once_flag once;
  static CURLcode outcome = CURLE_OK;
  std::call_once(once, [] { outcome = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (outcome != CURLE_OK) return fail(client_error(outcome, ""));
  return {};
}

// Every option that can fail is checked; the first failure is the client's error.
Status configure(Client& client, const CheckOptions& options, Body& body) {
  // curl copies string options, so this local can end before the transfer runs.
  const std::string user_agent = "Quillet/" + std::string(running_version);
  for (const char* header : {"accept: application/json", "cache-control: no-cache"}) {
    // The header list must outlive the transfer, so it is kept in Client. If an append fails, the
    // list built so far stays in client.headers and the destructor frees it.
    curl_slist* extended = curl_slist_append(client.headers, header);
    if (extended == nullptr) return fail(client_error(CURLE_OUT_OF_MEMORY, ""));
    client.headers = extended;
  }
  CURL* h = client.handle;
  // Every option is set first and the codes are checked afterwards, in this order.
  const CURLcode codes[] = {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, client.error_text),
      curl_easy_setopt(h, CURLOPT_URL, options.url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
      curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, client.headers),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count())),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
      options.ca_bundle ? curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle->c_str())
                        : CURLE_OK,
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body),
  };
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return fail(client_error(code, ""));
  }
  return {};
}

}  // namespace

std::string channel_url(std::string_view base, uint64_t major) {
  return std::string(base) + "channels/v" + std::to_string(major) + ".json";
}

CheckOptions default_check_options() {
  auto running = parse_version(running_version);
  // If running_version cannot be parsed, the URL falls back to major 0.
  return CheckOptions{.url = channel_url(release_channel_base, running ? running->major : 0)};
}

Error wrap_request_error(Error client_error, std::string_view message) {
  return std::move(client_error).context(std::string(message));
}

Result<std::string> fetch_channel(const CheckOptions& options) {
  if (auto ready = global_init(); !ready)
    return fail(wrap_request_error(ready.error(), kInitFailed));
  Client client;
  client.handle = curl_easy_init();
  if (client.handle == nullptr)
    return fail(wrap_request_error(Error::message("curl_easy_init failed"), kInitFailed));
  // The handle is stored in Body so that collect can read the response status.
  Body body{.handle = client.handle};
  if (auto set = configure(client, options, body); !set)
    return fail(wrap_request_error(set.error(), kInitFailed));

  const CURLcode outcome = curl_easy_perform(client.handle);
  long status = 0;
  curl_easy_getinfo(client.handle, CURLINFO_RESPONSE_CODE, &status);
  // Checked first, because collect's abort also makes curl_easy_perform fail.
  if (body.too_large) return fail(Error::message(std::string(kTooLarge)));
  // A response whose status line arrived is judged by its status before its body.
  if (status != 0 && status != 200) return fail(Error::message(status_message(status)));
  if (outcome != CURLE_OK) {
    // Status 0 means no status line arrived, so the server was never reached; a 200 with a curl
    // error means the body was cut short.
    const std::string_view step = status == 0 ? kFetchFailed : kReadFailed;
    return fail(wrap_request_error(client_error(outcome, client.error_text), step));
  }
  return std::move(body.bytes);
}

Result<UpdateCheckResult> find_update(const CheckOptions& options) {
  auto running = parse_version(running_version);
  if (!running) return fail(std::move(running.error()));
  auto body = fetch_channel(options);
  if (!body) return fail(std::move(body.error()));
  return evaluate_channel(*body, *running);
}

UpdateCheckResult check_for_updates(const CheckOptions& options) {
  auto found = find_update(options);
  if (found) return *found;
  log::line(catalogue::tr("updates.check-error", {{"error", found.error().full_form()}}));
  return UpdateCheckResult{UpdateCheckResult::Failed{}};
}

UpdateCheckResult check_for_updates() {
  return check_for_updates(default_check_options());
}

}  // namespace quillet::updates
