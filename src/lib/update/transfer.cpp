#include "update/transfer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "http/content_disposition.h"
#include "http/gzip_body.h"
#include "http/http_date.h"
#include "update/partial_file.h"
#include "http/redirect.h"
#include "update/transfer_plan.h"
#include "http/transport.h"
#include "http/url.h"
#include "platform/platform.h"

namespace korval::update {
namespace {

// The same token on every request of every transfer.
constexpr const char* kUserAgent = "korval-transfer/1";
constexpr size_t kCopyBufferSize = 32768;

std::optional<std::string> HeaderValue(const http::HopResponse& response, std::string_view name) {
  const std::optional<std::string_view> value = response.headers.Find(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

struct Transfer::State {
  State(std::string destination_in, std::string url_in, TransferOptions options_in)
      : requested_destination(destination_in),
        destination(std::move(destination_in)),
        url(std::move(url_in)),
        options(options_in) {}
  ~State();

  Error Prepare(bool& complete);
  Error Probe();
  Error UseDerivedName(const std::optional<std::string>& content_disposition,
                       const std::string& answer_url);
  Error Get();
  Error TakeAnswer();
  Error OpenDestination(const PartialOrigin& origin);
  // Whether a file of `length` bytes (-1: unknown) fits on the destination's file system.
  Error CheckFits(int64_t length) const;
  // Sets the file's times to an IMF-fixdate Last-Modified value; other forms are left.
  Error ApplyLastModified(std::string_view value) const;
  Error Copy();
  Error Finish();
  void End(Error err);
  // Names `path` in this transfer's line of the interrupt notice.
  void KeepOnInterrupt(const std::string& path);
  http::ChainRequest Request(std::string method) const;

  // Fixed at the start, or settled during the preparation and read-only afterwards.
  const std::string requested_destination;
  std::string destination;
  bool destination_forgotten = false;  // a directory: the file name comes from an answer
  const std::string url;
  const TransferOptions options;
  std::optional<int64_t> existing_size;
  std::optional<platform::FileStatus> seen_file;  // what stood at the destination, or was created
  // The marker of a file found at the destination: what its bytes were started from.
  std::optional<PartialOrigin> marker;
  std::optional<ProbeFacts> probe;     // the probe's answer, once made
  std::optional<std::string> probe_disposition;
  std::string probe_url;
  bool continues = false;
  bool name_from_get = false;
  int64_t already_present = 0;
  bool offered_gzip = false;
  // Where the file must end for the transfer to count as whole: the 206's total, the
  // 200's length (or the probe's); -1 when no length is known.
  int64_t expected_end = -1;

  // The transfer's own connections; the GET's answer, read by the copy.
  std::unique_ptr<http::Transport> transport;
  http::ChainAnswer answer;
  std::unique_ptr<http::BodyReader> body;
  platform::OutputFile file;
  std::vector<char> buffer;
  // This transfer's line in the interrupt notice: the file it would leave unfinished
  // ("" while it has none).
  platform::NoticeSlot notice = platform::kNoNotice;
  std::atomic<int64_t> written{0};  // stored only by the thread that copies

  // Set before `ended` and read after it.
  Error error;
  http::HttpVersion http_version = http::HttpVersion::kUnknown;
  bool marked = false;     // a marker stands beside the destination
  bool end_known = false;  // the body ended by its framing, or the file was complete
  bool keep_destination = false;  // the file stays as it is after a failure

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool ended = false;
  std::thread worker;
};

Transfer::State::~State() {
  if (worker.joinable()) worker.join();
  platform::DisarmInterruptNotice(notice);
}

void Transfer::State::KeepOnInterrupt(const std::string& path) {
  if (notice == platform::kNoNotice) {
    notice = platform::ArmInterruptNotice(path);
  } else {
    platform::SetInterruptNotice(notice, path);
  }
}

http::ChainRequest Transfer::State::Request(std::string method) const {
  http::ChainRequest request;
  request.method = std::move(method);
  request.url = url;
  request.headers.Add("User-Agent", kUserAgent);
  request.https_only = options.https_only;
  return request;
}

// The destination was a directory: the file inside it is named after an answer.
Error Transfer::State::UseDerivedName(const std::optional<std::string>& content_disposition,
                                      const std::string& answer_url) {
  std::string name;
  const std::optional<std::string_view> header =
      content_disposition ? std::optional<std::string_view>(*content_disposition) : std::nullopt;
  if (Error err = http::DeriveFileName(header, http::UrlPath(answer_url), name)) return err;
  const bool has_slash = !requested_destination.empty() && requested_destination.back() == '/';
  destination = requested_destination + (has_slash ? "" : "/") + name;
  destination_forgotten = false;
  return Error();
}

// The probe: a HEAD for the same URL with the same headers.
Error Transfer::State::Probe() {
  http::ChainAnswer head;
  if (Error err = http::FollowRedirects(*transport, Request("HEAD"), head)) return err;
  const http::HopResponse& r = *head.response;
  http_version = r.version;
  probe = ProbeFacts{r.status, r.announced_length, r.headers.Find("Accept-Ranges") == "bytes",
                     HeaderValue(r, "Last-Modified").value_or("")};
  probe_disposition = HeaderValue(r, "Content-Disposition");
  probe_url = head.url;
  return Error();
}

// Examines the destination, probes when that helps, and settles what the GET is to do;
// `complete` when the file found there is whole.
Error Transfer::State::Prepare(bool& complete) {
  complete = false;
  for (;;) {
    std::optional<int64_t> size;
    if (!destination_forgotten) {
      platform::FileStatus status;
      if (Error err = platform::Stat(destination, status)) {
        if (!err.IsNotFound()) return err;
      } else if (status.is_directory) {
        destination_forgotten = true;
      } else {
        size = status.size;
        seen_file = status;
        if (Error err = ReadPartialMarker(destination, marker)) {
          // Never followed, read or replaced: the user has to look at it. The file it
          // belongs to is left as it is.
          keep_destination = true;
          return err;
        }
        marked = marker.has_value();
        // Kept whatever happens while the probe is awaited.
        if (marked) KeepOnInterrupt(destination);
      }
    }
    existing_size = size;
    if (destination_forgotten) {
      if (probe) return Error();  // the name comes from the GET
      if (Error err = Probe()) return err;
      if (probe->status == 200) {
        if (Error err = UseDerivedName(probe_disposition, probe_url)) return err;
      }
      continue;
    }
    if (probe && probe->status == 200) {
      if (Error err = CheckFits(probe->length)) return err;
    }
    const TransferPlan plan = PlanTransfer(size, marker, probe, options.marker_required);
    switch (plan.step) {
      case PlanStep::kProbe:
        if (Error err = Probe()) return err;
        continue;
      case PlanStep::kFresh:
      case PlanStep::kRewrite:
        return Error();
      case PlanStep::kComplete:
        continues = true;
        already_present = plan.offset;
        end_known = true;
        complete = true;
        // A file finished under its marker takes the server's time here too, should the
        // run that wrote it have stopped before setting it.
        return marked ? ApplyLastModified(probe->last_modified) : Error();
      case PlanStep::kContinue:
        continues = true;
        already_present = plan.offset;
        return Error();
      case PlanStep::kBadContentLength:
        return Error("bad content length");
    }
  }
}

// T4: the GET, sent on the caller's thread; its answer is checked and the destination
// opened before the copy begins.
Error Transfer::State::Get() {
  http::ChainRequest request = Request("GET");
  // An interrupt while the answer is awaited keeps a file that is there for the next run.
  KeepOnInterrupt(existing_size ? destination : std::string());
  if (continues) {
    request.headers.Add("Range", fmt::format("bytes={}-", already_present));
    // The rest only of the same file: a server whose file has changed since answers with
    // the whole new file instead.
    if (!probe->last_modified.empty()) request.headers.Add("If-Range", probe->last_modified);
  } else {
    // gzip only without Range: a coded answer to a Range request has no usable offsets.
    request.headers.Add("Accept-Encoding", "gzip");
    offered_gzip = true;
  }
  if (Error err = http::FollowRedirects(*transport, request, answer)) return err;
  http_version = answer.response->version;
  return TakeAnswer();
}

Error Transfer::State::TakeAnswer() {
  const http::HopResponse& r = *answer.response;
  if (r.status < 200 || r.status > 299) {
    return Error(fmt::format("server returned {} {}", r.status, http::ReasonPhrase(r.status)));
  }
  if (destination_forgotten) {
    if (Error err = UseDerivedName(HeaderValue(r, "Content-Disposition"), answer.url)) return err;
    name_from_get = true;
  }
  // The file receives the body as it is, or decoded from the gzip it was offered:
  // a coding it was not offered would be written raw.
  if (const std::optional<std::string_view> coding = r.headers.Find("Content-Encoding")) {
    const std::string_view name = text::TrimBlanks(*coding);
    if (!name.empty() && !text::EqualsIgnoringCase(name, "identity") &&
        !(offered_gzip && http::IsGzipCoded(r))) {
      return Error(fmt::format("server sent the content coding {} that was not asked for",
                               Quote(name)));
    }
  }
  const std::optional<std::string_view> range_header = r.headers.Find("Content-Range");
  const std::optional<ContentRange> range =
      range_header ? ParseContentRange(*range_header) : std::nullopt;
  if (continues) {
    const std::string last_modified = HeaderValue(r, "Last-Modified").value_or("");
    if (r.status != 206) {
      // The whole file instead of its rest: appending it would corrupt the file.
      continues = false;
      already_present = 0;
    } else if (!RangeContinues(range, last_modified, already_present,
                               PartialOrigin{probe->length, probe->last_modified})) {
      // Another version of the file, or another part of it: nothing is appended, and
      // the file goes (Download removes it), so the next run writes it anew.
      return Error("server returned a range that does not continue the file");
    }
  }
  const int64_t total = r.announced_length < 0 ? -1 : already_present + r.announced_length;
  if (Error err = CheckFits(total)) return err;
  if (r.status == 206) {
    expected_end = range ? range->total : -1;
  } else if (!(offered_gzip && http::IsGzipCoded(r))) {
    expected_end = r.announced_length;
    if (expected_end < 0 && probe && probe->status == 200 && probe->length > 0) {
      expected_end = probe->length;
    }
  }
  // The origin a later run must find again to continue these bytes: the probe's for a
  // continued file, this answer's for one written from its start.
  const PartialOrigin origin = continues ? PartialOrigin{probe->length, probe->last_modified}
                                         : PartialOrigin{r.announced_length,
                                                         HeaderValue(r, "Last-Modified").value_or("")};
  if (Error err = OpenDestination(origin)) return err;
  body = std::make_unique<http::BodyReader>(*answer.response, offered_gzip && http::IsGzipCoded(r));
  return Error();
}

Error Transfer::State::CheckFits(int64_t length) const {
  if (!options.largest_file || length <= *options.largest_file) return Error();
  return Error(fmt::format("the file is {} bytes, more than the card's file system holds (at most {} bytes)",
                           length, *options.largest_file));
}

Error Transfer::State::ApplyLastModified(std::string_view value) const {
  const std::optional<int64_t> instant = http::ParseImfFixdate(value);
  if (!instant) return Error();
  return platform::SetFileTimes(destination, *instant);
}

Error Transfer::State::OpenDestination(const PartialOrigin& origin) {
  const std::string directory = DirectoryPart(destination);
  platform::FileStatus status;
  if (options.boundary_device) {
    platform::FileStatus boundary;
    if (platform::Stat(options.boundary + "/", boundary) || boundary.device != *options.boundary_device) {
      return Error("the card is gone");
    }
  }
  if (Error err = platform::Stat(directory, status)) {
    if (!err.IsNotFound()) return Error("error checking destination directory: " + err.text());
    if (Error made = platform::MakeDirectories(directory, 0755, options.boundary)) {
      return Error("error creating destination directory: " + made.text());
    }
  }
  // The marker stands before the first byte is written and goes only once the data are
  // on the device, so a file cut at any moment never counts as present.
  if (Error err = WritePartialMarker(destination, origin)) {
    // A marker that cannot be created (a write-protected card) is the file that cannot:
    // the user knows the file, not the marker.
    const std::string cannot_create = "open " + PartialMarkerPath(destination) + ":";
    if (!err.text().starts_with(cannot_create)) return err;
    return Error("open " + destination + ":" + err.text().substr(cannot_create.size()));
  }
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
  KeepOnInterrupt(destination);
  if (Error err = file.Open(destination, mode)) return err;
  platform::FileStatus opened;
  if (!platform::Stat(destination, opened)) seen_file = opened;
  if (Error err = already_present > 0 ? file.SeekToEnd() : file.SeekToStart()) return err;
  buffer.resize(kCopyBufferSize);
  return Error();
}

// T6 and T7, on the background thread.
Error Transfer::State::Copy() {
  for (;;) {
    const http::HopResponse::ReadResult r = body->Read(buffer.data(), buffer.size());
    if (r.kind == http::HopResponse::ReadKind::kEnd) {
      // Told by an announced length, a last chunk or an HTTP/2 stream end; otherwise only
      // the server closing the connection ended it, which a cut connection looks like too.
      end_known = answer.response->ended_by_framing();
      const int64_t end = already_present + written.load(std::memory_order_relaxed);
      // A body that ends where its own framing says but short of the file's announced
      // size (a short 206) leaves the file incomplete.
      if (expected_end >= 0 && end < expected_end) return Error("unexpected EOF");
      if (expected_end >= 0 && end > expected_end) {
        return Error("server sent more than the announced length");
      }
      break;
    }
    if (r.kind == http::HopResponse::ReadKind::kError) return r.error;
    size_t stored = 0;
    Error err = file.Write(buffer.data(), r.size, stored);
    if (stored > 0) {
      written.store(written.load(std::memory_order_relaxed) + static_cast<int64_t>(stored),
                    std::memory_order_relaxed);
    }
    if (err) return err;
    if (stored < r.size) return Error("short write");
  }
  return Finish();
}

// The body is complete: close the file and apply the answer's Last-Modified.
Error Transfer::State::Finish() {
  if (Error err = file.Flush()) return err;
  // A failed close can mean lost data: the file does not count as written.
  if (Error err = file.Close()) return err;
  const std::optional<std::string_view> modified = answer.response->headers.Find("Last-Modified");
  return modified ? ApplyLastModified(*modified) : Error();
}

void Transfer::State::End(Error err) {
  file.Close();
  body.reset();
  answer.response.reset();
  buffer = std::vector<char>();
  platform::DisarmInterruptNotice(notice);
  notice = platform::kNoNotice;
  std::lock_guard lock(mutex);
  error = std::move(err);
  ended = true;
  changed.notify_all();
}

Transfer Transfer::Start(std::string destination, std::string url, TransferOptions options) {
  return Start(std::move(destination), std::move(url), std::move(options), http::NewTransport());
}

Transfer Transfer::Start(std::string destination, std::string url, TransferOptions options,
                         std::unique_ptr<http::Transport> transport) {
  auto state = std::make_unique<State>(std::move(destination), std::move(url), std::move(options));
  State& s = *state;
  s.transport = std::move(transport);
  bool complete = false;
  // An interrupt while an answer is awaited shows the notice too.
  s.KeepOnInterrupt(std::string());
  Error err = s.Prepare(complete);
  if (!err && !complete) err = s.Get();
  if (err || complete) {
    s.End(std::move(err));
  } else {
    s.worker = std::thread([&s] { s.End(s.Copy()); });
  }
  return Transfer(std::move(state));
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

bool Transfer::Ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

void Transfer::CloseConnections() {
  Wait();
  state_->transport.reset();
}

const Error& Transfer::error() const { return state_->error; }
const std::string& Transfer::destination() const { return state_->destination; }
const std::optional<platform::FileStatus>& Transfer::seen_file() const { return state_->seen_file; }
http::HttpVersion Transfer::http_version() const { return state_->http_version; }
bool Transfer::needs_commit() const { return state_->marked; }
bool Transfer::end_known() const { return state_->end_known; }
bool Transfer::keeps_destination() const { return state_->keep_destination; }

}  // namespace korval::update
