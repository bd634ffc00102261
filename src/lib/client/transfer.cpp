#include "client/transfer.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "client/content_disposition.h"
#include "client/curl_common.h"
#include "client/http_date.h"
#include "client/partial_file.h"
#include "platform/platform.h"

namespace korval::client {
namespace {

// The same token on every request of every transfer.
constexpr const char* kUserAgent = "korval-transfer/1";
constexpr long kCopyBufferSize = 32768;
// libcurl cannot switch its connect limit off; this is the largest it takes (24 days).
constexpr long kNoConnectLimit = INT_MAX / 1000;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// The probe's answer, kept when it came back with 200.
struct ProbeAnswer {
  int64_t length = -1;  // announced length, -1 for none
  bool ranges = false;  // Accept-Ranges is exactly "bytes"
  std::optional<std::string> content_disposition;
  std::string last_modified;  // as sent, "" for none
  std::string url;            // after redirects
};

// The decoded path of a URL, "" when it has none that decodes.
std::string UrlPath(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK) return "";
  std::unique_ptr<char, CurlFree> path(raw);
  return path.get();
}

bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Whether a 206 answer's Content-Range ("bytes N-M/L") starts where the file ends.
bool RangeStartsAt(const std::optional<std::string>& content_range, int64_t offset) {
  return content_range && content_range->starts_with(fmt::format("bytes {}-", offset));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user);
size_t OnBody(char* data, size_t size, size_t count, void* user);

}  // namespace

struct Transfer::State {
  State(std::string destination_in, std::string url_in, TransferOptions options_in)
      : requested_destination(destination_in),
        destination(std::move(destination_in)),
        url(std::move(url_in)),
        options(options_in) {}
  ~State();

  enum class Plan { kGet, kComplete };

  Error Configure();
  Error Prepare(Plan& plan);
  Error Probe(ProbeAnswer& answer, bool& ok);
  Error BeginHop(RedirectChain& chain);
  Error UseDerivedName(const std::optional<std::string>& content_disposition,
                       const std::string& answer_url);
  void RunGet();
  Error Get();
  Error TakeAnswer();
  Error OpenDestination(const PartialOrigin& origin);
  Error Finish();
  bool BodyEndedByFraming();
  void End(Error err);

  // Fixed at the start, or settled during the preparation and read-only afterwards.
  const std::string requested_destination;
  std::string destination;
  bool destination_forgotten = false;  // a directory: the file name comes from an answer
  const std::string url;
  const TransferOptions options;
  std::optional<int64_t> existing_size;
  // The marker of a file found at the destination: what its bytes were started from.
  std::optional<PartialOrigin> marker;
  bool probe_made = false;
  std::optional<ProbeAnswer> probe;
  bool continues = false;
  bool name_from_get = false;
  int64_t already_present = 0;
  std::string range;  // "N-" when the GET continues the file

  CurlEasy handle{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Used by the callbacks, on whichever thread performs.
  bool in_get = false;
  bool answer_taken = false;  // the GET's final answer is accepted and the file open
  Error callback_error;
  platform::OutputFile file;
  bool cleanup_armed = false;
  std::atomic<int64_t> written{0};  // stored only by the thread that performs the GET

  // Set before `ended` and read after it.
  Error error;
  long http_version = 0;
  bool marked = false;     // a marker stands beside the destination
  bool end_known = false;  // the body ended by its framing, or the file was complete

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool copying = false;
  bool ended = false;
  std::thread worker;
};

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  const size_t n = size * count;
  if (!s->in_get || s->answer_taken) return n;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The end of a header block: an interim answer or a redirect is not the one we take.
  long status = 0;
  curl_easy_getinfo(s->handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || RedirectChain::IsRedirectAnswer(s->handle.get())) return n;
  if (Error err = s->TakeAnswer()) {
    s->callback_error = std::move(err);
    return 0;
  }
  {
    std::lock_guard lock(s->mutex);
    s->copying = true;
  }
  s->changed.notify_all();
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  const size_t n = size * count;
  if (!s->in_get) return n;
  if (!s->answer_taken) return n;  // the body of a redirect
  size_t stored = 0;
  Error err = s->file.Write(data, n, stored);
  if (stored > 0) {
    s->written.store(s->written.load(std::memory_order_relaxed) + static_cast<int64_t>(stored),
                     std::memory_order_relaxed);
  }
  if (!err && stored < n) err = Error("short write");
  if (err) {
    s->callback_error = std::move(err);
    return 0;  // any count but n aborts the transfer
  }
  return n;
}

}  // namespace

Transfer::State::~State() {
  if (worker.joinable()) worker.join();
  if (cleanup_armed) platform::DisarmInterruptNotice();
}

Error Transfer::State::Configure() {
  CURL* h = handle.get();
  if (h == nullptr) return TransportError("Get", url, "out of memory");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  headers.reset(curl_slist_append(nullptr, "Accept:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kCopyBufferSize);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNoConnectLimit);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  ApplyTrustStore(h);
  return Error();
}

Error Transfer::State::BeginHop(RedirectChain& chain) {
  if (Error err = chain.Prepare(handle.get())) return err;
  if (options.https_only && !IsHttps(chain.url())) {
    return TransportError(in_get ? "Get" : "Head", chain.url(), "refusing a URL that is not HTTPS");
  }
  error_buffer[0] = '\0';
  return Error();
}

// The destination was a directory: the file inside it is named after an answer.
Error Transfer::State::UseDerivedName(const std::optional<std::string>& content_disposition,
                                      const std::string& answer_url) {
  std::string name;
  const std::optional<std::string_view> header =
      content_disposition ? std::optional<std::string_view>(*content_disposition) : std::nullopt;
  if (Error err = DeriveFileName(header, UrlPath(answer_url), name)) return err;
  const bool has_slash = !requested_destination.empty() && requested_destination.back() == '/';
  destination = requested_destination + (has_slash ? "" : "/") + name;
  destination_forgotten = false;
  return Error();
}

// The probe: a HEAD for the same URL with the same headers; `ok` when it answered 200.
Error Transfer::State::Probe(ProbeAnswer& answer, bool& ok) {
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  RedirectChain chain("Head", url);
  for (bool follow = true; follow;) {
    if (Error err = BeginHop(chain)) return err;
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return chain.Failure(rc, error_buffer);
    if (Error err = chain.Next(h, follow)) return err;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ok = status == 200;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  answer.length = length;
  answer.ranges = HeaderValue(h, "Accept-Ranges") == "bytes";
  answer.content_disposition = HeaderValue(h, "Content-Disposition");
  answer.last_modified = HeaderValue(h, "Last-Modified").value_or("");
  answer.url = chain.url();
  return Error();
}

// Examines the destination, compares it with the probe's answer and probes when that
// helps; ends with the GET to send, or with a file found complete.
Error Transfer::State::Prepare(Plan& plan) {
  plan = Plan::kGet;
  for (;;) {
    if (!destination_forgotten) {
      platform::FileStatus status;
      if (Error err = platform::Stat(destination, status)) {
        if (err.not_found()) return Error();  // nothing there: no probe
        return err;
      }
      if (status.is_directory) {
        destination_forgotten = true;
      } else {
        existing_size = status.size;
        marker = ReadPartialMarker(destination);
        marked = marker.has_value();
        if (probe && probe->length != 0) {
          const int64_t length = probe->length;
          // A partial file is only ever continued onto the answer it was started from;
          // bytes of another version of the file are written anew.
          if (marker && (marker->length < 0 || *marker != PartialOrigin{length, probe->last_modified})) {
            return Error();
          }
          if (length == *existing_size) {
            continues = true;
            already_present = length;
            end_known = true;
            plan = Plan::kComplete;
            return Error();
          }
          if (length < *existing_size) return Error("bad content length");
          if (probe->ranges) {
            continues = true;
            already_present = *existing_size;
            range = fmt::format("{}-", *existing_size);
            return Error();
          }
        }
      }
    }
    if (probe_made) return Error();
    probe_made = true;
    ProbeAnswer answer;
    bool ok = false;
    if (Error err = Probe(answer, ok)) return err;
    if (!ok) return Error();
    if (destination_forgotten) {
      if (Error err = UseDerivedName(answer.content_disposition, answer.url)) return err;
    }
    probe = std::move(answer);
  }
}

// Runs on the GET's thread, inside the header callback, once the final answer's headers
// are in: the status is checked and the destination opened before any body byte.
Error Transfer::State::TakeAnswer() {
  CURL* h = handle.get();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Error(fmt::format("server returned {} {}", status, ReasonPhrase(static_cast<int>(status))));
  }
  if (destination_forgotten) {
    char* answer_url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &answer_url);
    if (Error err = UseDerivedName(HeaderValue(h, "Content-Disposition"),
                                   answer_url != nullptr ? answer_url : "")) {
      return err;
    }
    name_from_get = true;
  }
  if (!range.empty()) {
    if (status != 206) {
      // The whole file instead of its rest: appending it would corrupt the file.
      continues = false;
      already_present = 0;
    } else if (!RangeStartsAt(HeaderValue(h, "Content-Range"), already_present)) {
      return Error("server returned a range that does not continue the file");
    }
  }
  // The origin a later run must find again to continue these bytes: the probe's for a
  // continued file, this answer's for one written from its start.
  PartialOrigin origin;
  if (continues) {
    origin = {probe->length, probe->last_modified};
  } else {
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    origin = {length, HeaderValue(h, "Last-Modified").value_or("")};
  }
  if (Error err = OpenDestination(origin)) return err;
  answer_taken = true;
  return Error();
}

Error Transfer::State::OpenDestination(const PartialOrigin& origin) {
  const std::string directory = DirectoryPart(destination);
  platform::FileStatus status;
  if (Error err = platform::Stat(directory, status)) {
    if (!err.not_found()) return Error("error checking destination directory: " + err.text());
    if (Error made = platform::MakeDirectories(directory, 0755, options.boundary)) {
      return Error("error creating destination directory: " + made.text());
    }
  }
  // The marker stands before the first byte is written and goes only once the data are
  // on the device, so a file cut at any moment never counts as present.
  if (Error err = WritePartialMarker(destination, origin)) return err;
  marked = true;
  using Mode = platform::OutputFile::Mode;
  Mode mode = Mode::kTruncate;
  if (!existing_size) {
    // A name taken from the GET was never examined: whatever stands there is replaced.
    mode = name_from_get ? Mode::kReplace : Mode::kCreate;
  } else if (continues) {
    mode = Mode::kAppend;
  }
  // An interrupt from here on keeps the file and its marker for the next run.
  platform::ArmInterruptNotice(destination);
  cleanup_armed = true;
  if (Error err = file.Open(destination, mode)) return err;
  return already_present > 0 ? file.SeekToEnd() : file.SeekToStart();
}

Error Transfer::State::Get() {
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  // gzip only without Range: a coded answer to a Range request has no usable offsets.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, range.empty() ? "gzip" : nullptr);
  in_get = true;
  RedirectChain chain("Get", url);
  for (bool follow = true; follow;) {
    if (Error err = BeginHop(chain)) return err;
    const CURLcode rc = curl_easy_perform(h);
    if (callback_error) return callback_error;
    if (rc != CURLE_OK) {
      if (answer_taken) return Error(BodyReadCause(rc, error_buffer));
      return chain.Failure(rc, error_buffer);
    }
    if (Error err = chain.Next(h, follow)) return err;
  }
  if (!answer_taken) return TransportError("Get", chain.url(), "no answer");
  end_known = BodyEndedByFraming();
  return Finish();
}

// Whether the body that just ended was delimited by the protocol: an announced length
// (libcurl fails a body short of it), chunked coding (it fails a missing last chunk) or
// an HTTP/2 stream end. Otherwise only the server closing the connection ended it.
bool Transfer::State::BodyEndedByFraming() {
  CURL* h = handle.get();
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  const std::string coding = HeaderValue(h, "Transfer-Encoding").value_or("");
  return length >= 0 || version >= CURL_HTTP_VERSION_2_0 ||
         coding.find("chunked") != std::string::npos;
}

// The body is complete: close the file and apply the answer's Last-Modified.
Error Transfer::State::Finish() {
  if (Error err = file.Flush()) return err;
  // A failed close can mean lost data: the file does not count as written.
  if (Error err = file.Close()) return err;
  const std::optional<std::string> modified = HeaderValue(handle.get(), "Last-Modified");
  if (!modified) return Error();
  const std::optional<int64_t> instant = ParseImfFixdate(*modified);
  if (!instant) return Error();
  return platform::SetFileTimes(destination, *instant);
}

void Transfer::State::RunGet() { End(Get()); }

void Transfer::State::End(Error err) {
  file.Close();
  if (handle) curl_easy_getinfo(handle.get(), CURLINFO_HTTP_VERSION, &http_version);
  if (cleanup_armed) {
    platform::DisarmInterruptNotice();
    cleanup_armed = false;
  }
  std::lock_guard lock(mutex);
  error = std::move(err);
  ended = true;
  changed.notify_all();
}

Transfer Transfer::Start(std::string destination, std::string url, TransferOptions options) {
  auto state = std::make_unique<State>(std::move(destination), std::move(url), options);
  State& s = *state;
  State::Plan plan = State::Plan::kGet;
  Error err = s.Configure();
  if (!err) err = s.Prepare(plan);
  if (err || plan == State::Plan::kComplete) {
    s.End(std::move(err));
  } else {
    s.worker = std::thread([&s] { s.RunGet(); });
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.copying || s.ended; });
  }
  return Transfer(std::move(state));
}

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

int64_t Transfer::BytesComplete() const {
  return state_->already_present + state_->written.load(std::memory_order_relaxed);
}

bool Transfer::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [this] { return state_->ended; });
}

void Transfer::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->ended; });
}

const Error& Transfer::error() const { return state_->error; }
const std::string& Transfer::destination() const { return state_->destination; }
long Transfer::http_version() const { return state_->http_version; }
bool Transfer::needs_commit() const { return state_->marked; }
bool Transfer::end_known() const { return state_->end_known; }

}  // namespace korval::client
