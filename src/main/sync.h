// The update run: brings the card at a root path in step with one architecture's catalog.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "update/signed_fetch.h"

namespace korval::http {
class DocumentClient;
}

namespace korval {

struct SyncRequest {
  std::string arch;
  std::string root;      // as given on the command line
  size_t transfers = 1;  // the most files fetched at once; what is printed is the same for any
  // The card's files are read back and checked against the catalog's digests, those that
  // differ fetched anew, and every file written is read back before it counts as present.
  bool verify = false;
  std::chrono::steady_clock::time_point start;  // the summary's time counts from here
  // The architecture list and the catalog must pass this; with keys, so must each entry
  // (its digest given).
  update::SignatureCheck signatures;
};

enum class SyncEnd {
  kCompleted,  // transfer failures included
  kStopped,    // a fatal problem, printed; the process is to end with status 1
};

// One run: validates, scans, creates directories, transfers what the card lacks, removes
// older releases of the cores it replaced, and prints the summary.
class SyncRun {
 public:
  // The architecture list and the catalog come through `documents`, which must outlive
  // this object.
  SyncRun(SyncRequest request, http::DocumentClient& documents);
  ~SyncRun();
  SyncRun(const SyncRun&) = delete;
  SyncRun& operator=(const SyncRun&) = delete;

  // Called once. What the run holds (the card's lock, transfers under way) is kept until
  // this object goes, so that a process ended after kStopped leaves them as they are.
  SyncEnd Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The run for the command line, over the process-wide document client: a stopped run
// ends the process with status 1.
void RunSync(SyncRequest request);

}  // namespace korval
