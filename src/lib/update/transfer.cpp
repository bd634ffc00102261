#include "update/transfer.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/content_disposition.h"
#include "http/gzip_body.h"
#include "http/http_date.h"
#include "http/redirect.h"
#include "http/transport.h"
#include "http/url.h"
#include "platform/platform.h"
#include "file/partial_marker.h"
#include "update/transfer_content.h"
#include "update/transfer_plan.h"

namespace korval::update {
namespace {

// The same token on every request of every transfer.
constexpr const char* kUserAgent = "korval-transfer/1";
constexpr size_t kCopyBufferSize = 32768;

std::optional<std::string> HeaderValue(const http::HopResponse& response, std::string_view name) {
  const std::optional<std::string_view> value = response.headers.Find(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Where the transfer writes: the path asked for or, when that is a directory, the file
// inside it that an answer names.
class Destination {
 public:
  Destination() = default;
  explicit Destination(std::string asked) : path_(std::move(asked)) {}

  // The file written; the path asked for until an answer has named one inside it.
  const std::string& path() const { return path_; }
  // Whether the path asked for is a directory.
  bool into_directory() const { return directory_size_ != std::string::npos; }

  // The path asked for has been found to be a directory. A named file that is one too
  // changes nothing: another answer's name goes into the directory asked for.
  void FoundDirectory() {
    if (!into_directory()) directory_size_ = path_.size();
  }
  // The file inside the directory asked for is `name`.
  void Name(std::string_view name) {
    path_.resize(directory_size_);
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += name;
  }

 private:
  std::string path_;
  size_t directory_size_ = std::string::npos;  // the directory asked for: path_'s first bytes
};

}  // namespace

struct Transfer::State {
  State(std::string destination, std::string url_in, TransferOptions options_in)
      : url(std::move(url_in)),
        options(std::move(options_in)),
        content(options.expected_size, options.expected_sha256,
                options.hash_content || options.read_back) {
    settled.destination = Destination(std::move(destination));
  }
  ~State();

  Error Prepare(bool& complete);
  Error Probe();
  Error UseDerivedName(const std::optional<std::string>& content_disposition,
                       const std::string& answer_url);
  Error Get();
  Error TakeAnswer();
  Error OpenDestination(const file::PartialOrigin& origin);
  // Whether a file of `length` bytes (-1: unknown) fits on the destination's file system.
  Error CheckFits(int64_t length) const;
  // Sets the file's times to an IMF-fixdate Last-Modified value; other forms are left.
  Error ApplyLastModified(std::string_view value) const;
  Error Copy();
  // Whether the body's end, `end` bytes into the file, is where the file ends.
  Error CheckBodyEnd(int64_t end);
  Error CloseFile();
  // The file found whole under its marker counts only as what it must be.
  Error CheckFoundComplete();
  void End(Error err);
  // Names `path` in this transfer's line of the interrupt notice.
  void KeepOnInterrupt(const std::string& path);
  http::ChainRequest Request(std::string method) const;

  // What was asked for, fixed at the start (the destination asked for: in `settled`).
  const std::string url;
  const TransferOptions options;
  // The file's length and digest against the expected ones; its digest once computed.
  ContentCheck content;

  // Settled by the preparation (the destination examined, the probe, the GET's answer)
  // on the thread that starts the transfer, and read-only afterwards.
  struct Settled {
    Destination destination;
    // The destination is a directory: the file's name comes from an answer.
    bool name_awaits_answer = false;
    std::optional<int64_t> existing_size;
    std::optional<platform::FileStatus> seen_file;  // what stood at the destination, or was created
    // The marker of a file found at the destination: what its bytes were started from.
    std::optional<file::PartialOrigin> marker;
    std::optional<ProbeFacts> probe;  // the probe's answer, once made
    std::optional<std::string> probe_disposition;
    std::string probe_url;
    bool continues = false;
    bool name_from_get = false;
    int64_t already_present = 0;
    bool offered_gzip = false;
    // Where the file must end for the transfer to count as whole: the 206's total, the
    // 200's length (or the probe's); -1 when no length is known.
    int64_t expected_end = -1;
  } settled;

  // The body's copy: the transfer's own connections, the GET's answer, the file.
  struct Copying {
    std::unique_ptr<http::Transport> transport;
    http::ChainAnswer answer;
    std::unique_ptr<http::BodyReader> body;
    platform::OutputFile file;
    std::vector<char> buffer;
    // This transfer's line in the interrupt notice: the file it would leave unfinished
    // ("" while it has none).
    platform::NoticeSlot notice = platform::kNoNotice;
    std::atomic<int64_t> written{0};  // stored only by the thread that copies
  } copy;

  // The outcome: set before `ended` and read after it.
  struct Outcome {
    Error error;
    http::HttpVersion http_version = http::HttpVersion::kUnknown;
    bool marked = false;            // a marker stands beside the destination
    bool end_known = false;         // the body ended by its framing, or the file was complete
    bool keep_destination = false;  // the file stays as it is after a failure
  } outcome;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool ended = false;
  std::thread worker;
};

Transfer::State::~State() {
  if (worker.joinable()) worker.join();
  platform::DisarmInterruptNotice(copy.notice);
}

void Transfer::State::KeepOnInterrupt(const std::string& path) {
  if (copy.notice == platform::kNoNotice) {
    copy.notice = platform::ArmInterruptNotice(path);
  } else {
    platform::SetInterruptNotice(copy.notice, path);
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
  settled.destination.Name(name);
  settled.name_awaits_answer = false;
  return Error();
}

// The probe: a HEAD for the same URL with the same headers.
Error Transfer::State::Probe() {
  http::ChainAnswer head;
  if (Error err = http::FollowRedirects(*copy.transport, Request("HEAD"), head)) return err;
  const http::HopResponse& r = *head.response;
  outcome.http_version = r.version;
  settled.probe =
      ProbeFacts{r.status, r.announced_length, r.headers.Find("Accept-Ranges") == "bytes",
                 HeaderValue(r, "Last-Modified").value_or("")};
  settled.probe_disposition = HeaderValue(r, "Content-Disposition");
  settled.probe_url = head.url;
  return Error();
}

// Examines the destination, probes when that helps, and settles what the GET is to do;
// `complete` when the file found there is whole.
Error Transfer::State::Prepare(bool& complete) {
  complete = false;
  for (;;) {
    std::optional<int64_t> size;
    if (!settled.name_awaits_answer) {
      platform::FileStatus status;
      if (Error err = options.boundary.Stat(settled.destination.path(), status)) {
        if (!err.IsNotFound()) return err;
      } else if (status.is_directory) {
        settled.destination.FoundDirectory();
        settled.name_awaits_answer = true;
      } else if (Error unusable = platform::NotARegularFile(status, settled.destination.path())) {
        // A link, a FIFO or a device is never written through, nor removed.
        outcome.keep_destination = true;
        return unusable;
      } else {
        size = status.size;
        settled.seen_file = status;
        if (Error marker_err = file::ReadPartialMarker(options.boundary, settled.destination.path(),
                                                       settled.marker)) {
          // Never followed, read or replaced: the user has to look at it. The file it
          // belongs to is left as it is.
          outcome.keep_destination = true;
          return marker_err;
        }
        outcome.marked = settled.marker.has_value();
        // Kept whatever happens while the probe is awaited.
        if (outcome.marked) KeepOnInterrupt(settled.destination.path());
      }
    }
    settled.existing_size = size;
    if (settled.name_awaits_answer) {
      if (settled.probe) return Error();  // the name comes from the GET
      if (Error err = Probe()) return err;
      if (settled.probe->status == 200) {
        if (Error err = UseDerivedName(settled.probe_disposition, settled.probe_url)) return err;
      }
      continue;
    }
    if (settled.probe && settled.probe->status == 200) {
      if (Error err = CheckFits(settled.probe->length)) return err;
    }
    const TransferPlan plan =
        PlanTransfer(size, settled.marker, settled.probe, options.marker_required);
    switch (plan.step) {
      case PlanStep::kProbe:
        if (Error err = Probe()) return err;
        continue;
      case PlanStep::kFresh:
      case PlanStep::kRewrite: return Error();
      case PlanStep::kComplete:
        settled.continues = true;
        settled.already_present = plan.offset;
        outcome.end_known = true;
        complete = true;
        // A file finished under its marker takes the server's time here too, should the
        // run that wrote it have stopped before setting it.
        return outcome.marked ? ApplyLastModified(settled.probe->last_modified) : Error();
      case PlanStep::kContinue:
        settled.continues = true;
        settled.already_present = plan.offset;
        return Error();
      case PlanStep::kBadContentLength: return Error("bad content length");
    }
  }
}

// The GET, sent on the thread that starts the transfer; its answer is checked and the destination
// opened before the copy begins.
Error Transfer::State::Get() {
  http::ChainRequest request = Request("GET");
  // An interrupt while the answer is awaited keeps a file that is there for the next run.
  KeepOnInterrupt(settled.existing_size ? settled.destination.path() : std::string());
  if (settled.continues) {
    request.headers.Add("Range", fmt::format("bytes={}-", settled.already_present));
    // The rest only of the same file: a server whose file has changed since answers with
    // the whole new file instead.
    if (!settled.probe->last_modified.empty())
      request.headers.Add("If-Range", settled.probe->last_modified);
  } else {
    // gzip only without Range: a coded answer to a Range request has no usable offsets.
    request.headers.Add("Accept-Encoding", "gzip");
    settled.offered_gzip = true;
  }
  if (Error err = http::FollowRedirects(*copy.transport, request, copy.answer)) return err;
  outcome.http_version = copy.answer.response->version;
  return TakeAnswer();
}

Error Transfer::State::TakeAnswer() {
  const http::HopResponse& r = *copy.answer.response;
  if (r.status < 200 || r.status > 299) {
    return Error(fmt::format("server returned {} {}", r.status, http::ReasonPhrase(r.status)));
  }
  if (settled.name_awaits_answer) {
    if (Error err = UseDerivedName(HeaderValue(r, "Content-Disposition"), copy.answer.url))
      return err;
    settled.name_from_get = true;
  }
  // The file receives the body as it is, or decoded from the gzip it was offered:
  // a coding it was not offered would be written raw.
  if (const std::optional<std::string_view> coding = r.headers.Find("Content-Encoding")) {
    const std::string_view name = text::TrimBlanks(*coding);
    if (!name.empty() && !text::EqualsIgnoringCase(name, "identity") &&
        !(settled.offered_gzip && http::IsGzipCoded(r))) {
      return Error(
          fmt::format("server sent the content coding {} that was not asked for", Quote(name)));
    }
  }
  const std::optional<std::string_view> range_header = r.headers.Find("Content-Range");
  const std::optional<ContentRange> range =
      range_header ? ParseContentRange(*range_header) : std::nullopt;
  if (settled.continues) {
    const std::string last_modified = HeaderValue(r, "Last-Modified").value_or("");
    if (r.status != 206) {
      // The whole file instead of its rest: appending it would corrupt the file.
      settled.continues = false;
      settled.already_present = 0;
    } else if (!RangeContinues(
                   range, last_modified, settled.already_present,
                   file::PartialOrigin{settled.probe->length, settled.probe->last_modified})) {
      // Another version of the file, or another part of it: nothing is appended, and
      // the file goes (Download removes it), so the next run writes it anew.
      return Error("server returned a range that does not continue the file");
    }
  }
  if (r.announced_length > std::numeric_limits<int64_t>::max() - settled.already_present) {
    return Error("the server announced a length past what a file can hold");
  }
  const int64_t total = r.announced_length < 0 ? -1 : settled.already_present + r.announced_length;
  if (Error err = CheckFits(total)) return err;
  if (r.status == 206) {
    settled.expected_end = range ? range->total : -1;
  } else if (!(settled.offered_gzip && http::IsGzipCoded(r))) {
    settled.expected_end = r.announced_length;
    if (settled.expected_end < 0 && settled.probe && settled.probe->status == 200 &&
        settled.probe->length > 0) {
      settled.expected_end = settled.probe->length;
    }
  }
  // Before anything is written.
  if (Error err = content.CheckLength(settled.expected_end)) return err;
  // The origin a later run must find again to continue these bytes: the probe's for a
  // continued file, this answer's for one written from its start.
  const file::PartialOrigin origin =
      settled.continues
          ? file::PartialOrigin{settled.probe->length, settled.probe->last_modified}
          : file::PartialOrigin{r.announced_length, HeaderValue(r, "Last-Modified").value_or("")};
  if (Error err = OpenDestination(origin)) return err;
  copy.body = std::make_unique<http::BodyReader>(*copy.answer.response,
                                                 settled.offered_gzip && http::IsGzipCoded(r));
  return Error();
}

Error Transfer::State::CheckFits(int64_t length) const {
  if (!options.largest_file || length <= *options.largest_file) return Error();
  return Error(
      fmt::format("the file is {} bytes, more than the card's file system holds (at most {} bytes)",
                  length, *options.largest_file));
}

Error Transfer::State::ApplyLastModified(std::string_view value) const {
  const std::optional<int64_t> instant = http::ParseImfFixdate(value);
  if (!instant) return Error();
  return options.boundary.SetFileTimes(settled.destination.path(), *instant);
}

Error Transfer::State::OpenDestination(const file::PartialOrigin& origin) {
  const std::string& path = settled.destination.path();
  const std::string directory = DirectoryPart(path);
  platform::FileStatus status;
  if (!options.boundary.StillThere()) return Error("the card is gone");
  const Error looked = options.boundary.Stat(directory, status);
  if (looked && !looked.IsNotFound()) {
    return Error("error checking destination directory: " + looked.text());
  }
  // Something else where the directory belongs (a link, a file) is refused by the creation.
  if (looked || !status.is_directory) {
    if (Error made = options.boundary.MakeDirectories(directory, 0755)) {
      return Error("error creating destination directory: " + made.text());
    }
  }
  // The marker stands before the first byte is written and goes only once the data are
  // on the device, so a file cut at any moment never counts as present.
  if (Error err = file::WritePartialMarker(options.boundary, path, origin)) {
    // A marker that cannot be created (a write-protected card) is the file that cannot:
    // the user knows the file, not the marker.
    const std::string cannot_create = "open " + file::PartialMarkerPath(path) + ":";
    if (!err.text().starts_with(cannot_create)) return err;
    return Error("open " + path + ":" + err.text().substr(cannot_create.size()));
  }
  outcome.marked = true;
  using Mode = platform::OutputFile::Mode;
  Mode mode = Mode::kTruncate;
  if (!settled.existing_size) {
    // A name taken from the GET was never examined: whatever stands there is replaced.
    mode = settled.name_from_get ? Mode::kReplace : Mode::kCreate;
  } else if (settled.continues) {
    mode = Mode::kAppend;
  }
  // An interrupt from here on keeps the file and its marker for the next run.
  KeepOnInterrupt(path);
  if (Error err = options.boundary.OpenFile(path, mode, copy.file)) return err;
  platform::FileStatus opened;
  if (options.boundary.Stat(path, opened).ok()) settled.seen_file = opened;
  if (Error err = settled.already_present > 0 ? copy.file.SeekToEnd() : copy.file.SeekToStart())
    return err;
  copy.buffer.resize(kCopyBufferSize);
  return Error();
}

// The body copied into the file and the file finished, on the background thread. The
// content is hashed as it is written, a continued file's kept part first.
Error Transfer::State::Copy() {
  const std::string& path = settled.destination.path();
  if (settled.already_present > 0) {
    if (Error err = content.TakeFile(options.boundary, path, settled.already_present,
                                     /*from_device=*/false)) {
      return err;
    }
  }
  int64_t end = settled.already_present;
  for (;;) {
    // Straight into the hashing's own piece when it has one: the bytes are then hashed
    // where they were read, not copied again.
    size_t room = copy.buffer.size();
    char* into = content.Room(room);
    if (into == nullptr) into = copy.buffer.data();
    const http::HopResponse::ReadResult r = copy.body->Read(into, room);
    if (r.kind == http::HopResponse::ReadKind::kEnd) break;
    if (r.kind == http::HopResponse::ReadKind::kError) return r.error;
    if (Error err = content.CheckRoom(end + static_cast<int64_t>(r.size))) return err;
    size_t stored = 0;
    Error err = copy.file.Write(into, r.size, stored);
    if (stored > 0) {
      content.Take(into, stored);
      end += static_cast<int64_t>(stored);
      copy.written.store(end - settled.already_present, std::memory_order_relaxed);
    }
    if (err) return err;
    if (stored < r.size) return Error("short write");
  }
  if (Error err = CheckBodyEnd(end)) return err;
  if (Error err = CloseFile()) return err;
  if (Error err = content.Finish(end)) return err;
  return options.read_back ? ReadBack(options.boundary, path, *content.digest()) : Error();
}

Error Transfer::State::CheckBodyEnd(int64_t end) {
  // Told by an announced length, a last chunk or an HTTP/2 stream end; otherwise only
  // the server closing the connection ended it, which a cut connection looks like too.
  outcome.end_known = copy.answer.response->ended_by_framing();
  // A body that ends where its own framing says but short of the file's announced
  // size (a short 206) leaves the file incomplete.
  if (settled.expected_end >= 0 && end < settled.expected_end) return Error("unexpected EOF");
  if (settled.expected_end >= 0 && end > settled.expected_end) {
    return Error("server sent more than the announced length");
  }
  return Error();
}

// Hashed from the device itself when it is to be read back: that read is its read-back.
Error Transfer::State::CheckFoundComplete() {
  const int64_t length = settled.already_present;
  if (Error err = content.CheckLength(length)) return err;
  if (Error err =
          content.TakeFile(options.boundary, settled.destination.path(), length, options.read_back))
    return err;
  return content.Finish(length);
}

// The body is complete: close the file and apply the answer's Last-Modified.
Error Transfer::State::CloseFile() {
  if (Error err = copy.file.Flush()) return err;
  // A failed close can mean lost data: the file does not count as written.
  if (Error err = copy.file.Close()) return err;
  const std::optional<std::string_view> modified =
      copy.answer.response->headers.Find("Last-Modified");
  return modified ? ApplyLastModified(*modified) : Error();
}

void Transfer::State::End(Error err) {
  copy.file.Close();
  copy.body.reset();
  copy.answer.response.reset();
  copy.buffer = std::vector<char>();
  platform::DisarmInterruptNotice(copy.notice);
  copy.notice = platform::kNoNotice;
  std::lock_guard lock(mutex);
  outcome.error = std::move(err);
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
  s.copy.transport = std::move(transport);
  bool complete = false;
  // An interrupt while an answer is awaited shows the notice too.
  s.KeepOnInterrupt(std::string());
  Error err = s.Prepare(complete);
  if (err.ok() && !complete) err = s.Get();
  if (err) {
    s.End(std::move(err));
  } else if (complete ? !s.content.hashing() : s.copy.body->Arrived()) {
    // A file found whole with nothing to read, or the whole body with the answer (a small
    // file): nothing to wait for, so no thread to hand over to.
    s.End(complete ? s.CheckFoundComplete() : s.Copy());
  } else {
    s.worker = std::thread([&s, complete] { s.End(complete ? s.CheckFoundComplete() : s.Copy()); });
  }
  return Transfer(std::move(state));
}

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

int64_t Transfer::BytesComplete() const {
  return state_->settled.already_present + state_->copy.written.load(std::memory_order_relaxed);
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
  state_->copy.transport.reset();
}

const Error& Transfer::error() const { return state_->outcome.error; }
const std::string& Transfer::destination() const { return state_->settled.destination.path(); }
bool Transfer::into_directory() const { return state_->settled.destination.into_directory(); }
const std::optional<platform::FileStatus>& Transfer::seen_file() const {
  return state_->settled.seen_file;
}
const file::CardBoundary& Transfer::boundary() const { return state_->options.boundary; }
http::HttpVersion Transfer::http_version() const { return state_->outcome.http_version; }
bool Transfer::needs_commit() const { return state_->outcome.marked; }
bool Transfer::end_known() const { return state_->outcome.end_known; }
bool Transfer::keeps_destination() const { return state_->outcome.keep_destination; }
const std::optional<digest::Sha256Digest>& Transfer::content_sha256() const {
  return state_->content.digest();
}

}  // namespace korval::update
