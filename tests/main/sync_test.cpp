// The sync run as a user sees it, on a temporary card: the documents come over a scripted
// transport, the files from the local update server through its proxy.
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/byte_size.h"
#include "console.h"
#include "digest/sha256.h"
#include "file/md5_hex.h"
#include "http/fake_transport.h"
#include "platform/platform.h"
#include "update/api.h"
#include "update/signed_documents.h"
#include "update/transfer_fixture.h"

namespace korval {
namespace {

using korval::testing::Answer;
using korval::testing::Exists;
using korval::testing::FakeAnswer;
using korval::testing::FakeTransport;
using korval::testing::KeyedCheck;
using korval::testing::ReadFile;
using korval::testing::SignatureFor;
using korval::testing::WriteFile;

struct CatalogFile {
  std::string path;
  std::string name;
  std::string body;  // served for it; "" for none (the server answers 404)
  int delay_ms = 0;  // before the server answers
  std::string id = file::Md5Hex(path + "/" + name);  // as the card's scan names it
  bool with_digest = false;                          // the catalog gives the SHA-256 of `body`
};

class SyncTest : public korval::testing::TransferFixture {
 protected:
  SyncTest() {
    auto transport = std::make_unique<FakeTransport>();
    documents_transport_ = transport.get();
    documents_ = std::make_unique<http::DocumentClient>(std::move(transport));
    ServeDocument("/api/arch", R"(["other", "neo"])");
  }
  void SetUp() override {
    TransferFixture::SetUp();
    card_ = dir_ + "/card";
    std::filesystem::create_directory(card_);
    // The server URL names the build's host: the transfers reach it through the proxy.
    setenv("HTTPS_PROXY", server_->ProxyUrl().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HTTPS_PROXY");
    TransferFixture::TearDown();
  }

  // The document, and beside it its signature by a key of the keyed program.
  void ServeDocument(std::string_view path, std::string body) {
    documents_transport_->script[update::EndpointUrl(path) + ".sig"] =
        Answer(200, SignatureFor(body, {.path = std::string(path)}));
    documents_transport_->script[update::EndpointUrl(path)] = Answer(200, std::move(body));
  }

  // The catalog of "neo", and a download route for each file with a body.
  void Publish(const std::vector<CatalogFile>& files) {
    std::string catalog = "[";
    std::string routes = "{";
    for (const CatalogFile& f : files) {
      if (catalog.size() > 1) catalog += ", ";
      std::string digest;
      if (f.with_digest) {
        digest::Sha256Digest sha256{};
        ASSERT_FALSE(digest::Sha256Of(f.body, sha256));
        digest = fmt::format(R"(, "sha256": "{}")", digest::Sha256Hex(sha256));
      }
      catalog += fmt::format(R"({{"id": "{}", "path": "{}", "name": "{}", "ts": 1700000000{}}})",
                             f.id, f.path, f.name, digest);
      if (f.body.empty()) continue;
      if (routes.size() > 1) routes += ", ";
      routes += fmt::format(R"("/api/files/download/neo/{}": {{"body": "{}", "delay_ms": {}}})",
                            f.id, f.body, f.delay_ms);
    }
    ServeDocument("/api/files/catalog/neo", catalog + "]");
    server_->SetRoutes(routes + "}");
  }

  // Runs the sync and returns what it printed, its time figure made "T".
  std::string Sync(const std::string& root, SyncEnd& end, size_t transfers = 1,
                   const update::SignatureCheck& signatures = {}) {
    ::testing::internal::CaptureStdout();
    {
      SyncRun run({.arch = "neo",
                   .root = root,
                   .transfers = transfers,
                   .start = {},
                   .signatures = signatures},
                  *documents_);
      end = run.Run();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    return std::regex_replace(out, std::regex("Completed in [0-9.]+ seconds"),
                              "Completed in T seconds");
  }

  std::string card_;
  FakeTransport* documents_transport_;
  std::unique_ptr<http::DocumentClient> documents_;
};

const std::string kHead = BannerText() +
                          "> Getting remote catalog...OK\n"
                          "> Getting local catalog...OK\n"
                          "> Syncing:\n";

// New directories and files, one already on the card, one the server refuses (the rest
// goes on), one outside the card; the same lines whether one transfer runs at a time or
// several overlap (the first one slow, so that the later ones, their directories
// included, are done before their turn).
TEST_F(SyncTest, EachEntryAndTheSummary) {
  const std::vector<CatalogFile> files = {
      {"cores", "a.rbf", "alpha", 1000}, {"", "boot.rom", "boot"},
      {"games", "old.bin", "never"},     {"cores", "missing.rbf", ""},
      {"cores/sub", "b.rbf", "beta"},    {"..", "escape.rbf", "out"},
  };
  Publish(files);
  const std::string want =
      kHead +
      "> Creating dir cores...OK\n"
      "  - Downloading cores/a.rbf...OK\n"
      "  - Downloading /boot.rom...OK\n"
      "  - Downloading cores/missing.rbf...FAIL (server returned 404 Not Found)\n"
      "  - Deleting failed donwload\n"
      "> Creating dir cores/sub...OK\n"
      "  - Downloading cores/sub/b.rbf...OK\n"
      "> Completed in T seconds\n"
      "  6 files checked, 1 were up to date\n" +
      fmt::format("  2 dirs created, 4 files download, {}\n", text::ByteSizeText(13));
  for (const size_t transfers : {1, 3}) {
    SCOPED_TRACE(transfers);
    std::filesystem::remove_all(card_);
    std::filesystem::create_directories(card_ + "/games");
    WriteFile(card_ + "/games/old.bin", "kept");
    SyncEnd end{};
    EXPECT_EQ(Sync(card_, end, transfers), want);
    EXPECT_EQ(end, SyncEnd::kCompleted);
    EXPECT_EQ(ReadFile(card_ + "/cores/a.rbf"), "alpha");
    EXPECT_EQ(ReadFile(card_ + "/boot.rom"), "boot");
    EXPECT_EQ(ReadFile(card_ + "/cores/sub/b.rbf"), "beta");
    EXPECT_EQ(ReadFile(card_ + "/games/old.bin"), "kept");
    EXPECT_FALSE(Exists(card_ + "/cores/missing.rbf"));
    EXPECT_FALSE(Exists(dir_ + "/escape.rbf"));
    // Committed before the summary: no file is left marked as partial.
    for (const auto& item : std::filesystem::recursive_directory_iterator(card_)) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".korval-partial")) << item.path();
    }
  }
}

// A run that cannot go on says why and returns, leaving the ending of the process to its
// caller; nothing after the stop is done.
TEST_F(SyncTest, StopsAreReturned) {
  SyncEnd end{};
  const struct {
    const char* what;
    std::string root;
    std::string arch_list;
    std::string want;
  } cases[] = {
      {"unknown architecture", card_, R"(["other"])",
       "Unknown architecture. Please try 'arch-list'.\n"},
      {"root directory", "//", R"(["neo"])", "Refusing to work in your root directory\n"},
      {"no card", dir_ + "/none", R"(["neo"])",
       fmt::format("\n> *** ERROR stat {}/none: no such file or directory ***\n", dir_)},
  };
  for (const auto& c : cases) {
    ServeDocument("/api/arch", c.arch_list);
    EXPECT_EQ(Sync(c.root, end), c.want) << c.what;
    EXPECT_EQ(end, SyncEnd::kStopped) << c.what;
  }

  ServeDocument("/api/arch", R"(["neo"])");
  platform::FileLock other_run;
  bool busy = false;
  ASSERT_FALSE(other_run.TryLock(card_ + "/.korval-lock", busy));
  EXPECT_EQ(Sync(card_, end),
            "Another run is updating this card; try again once it has finished\n");
  EXPECT_EQ(end, SyncEnd::kStopped);
}

// Something planted where a directory belongs (a link to nowhere, a file) fails the
// entries below it, each on its own line, and is left as it is; the run goes on.
TEST_F(SyncTest, WhatStandsWhereADirectoryBelongsFailsItsEntriesAlone) {
  Publish({{"x", "f.rbf", "f"}, {"x", "h.rbf", "h"}, {"p", "q.rbf", "q"}, {"y", "g.rbf", "g"}});
  std::filesystem::create_symlink(dir_ + "/nowhere", card_ + "/x");
  std::ofstream(card_ + "/p") << "mine";
  SyncEnd end{};
  const std::string failed = "  - Deleting failed donwload\n";
  const auto link = [&](std::string_view name) {
    return fmt::format("  - Downloading x/{}...FAIL ({}/x is a link, not a directory)\n", name,
                       card_) +
           failed;
  };
  EXPECT_EQ(Sync(card_, end),
            kHead + link("f.rbf") + link("h.rbf") +
                fmt::format("  - Downloading p/q.rbf...FAIL (stat {}/p/q.rbf: not a directory)\n",
                            card_) +
                failed +
                "> Creating dir y...OK\n"
                "  - Downloading y/g.rbf...OK\n"
                "> Completed in T seconds\n"
                "  4 files checked, 0 were up to date\n"
                "  1 dirs created, 4 files download, 1 B\n");
  EXPECT_EQ(end, SyncEnd::kCompleted);
  EXPECT_TRUE(std::filesystem::is_symlink(card_ + "/x"));
  EXPECT_FALSE(Exists(dir_ + "/nowhere"));
  EXPECT_EQ(ReadFile(card_ + "/p"), "mine");
}

// A keyed program takes from its signed catalog only the files whose digest it gives:
// one without fails on its own line and the run goes on, whether the transfers overlap
// or not (the look-ahead decides as the entry's turn does).
TEST_F(SyncTest, KeyedRunTakesOnlyTheFilesTheCatalogGivesTheDigestOf) {
  Publish(
      {{.path = "cores", .name = "a.rbf", .body = "alpha", .delay_ms = 500, .with_digest = true},
       {.path = "cores", .name = "b.rbf", .body = "beta"},
       {.path = "", .name = "c.rom", .body = "gamma", .with_digest = true},
       {.path = "games", .name = "d.bin", .body = "delta"}});
  const std::string want =
      kHead +
      "> Creating dir cores...OK\n"
      "  - Downloading cores/a.rbf...OK\n"
      "  - Downloading cores/b.rbf...FAIL (the catalog's signature covers no digest of this "
      "file)\n"
      "  - Downloading /c.rom...OK\n"
      "  - Downloading games/d.bin...FAIL (the catalog's signature covers no digest of this "
      "file)\n"
      "> Completed in T seconds\n"
      "  4 files checked, 0 were up to date\n" +
      fmt::format("  1 dirs created, 4 files download, {}\n", text::ByteSizeText(10));
  for (const size_t transfers : {1, 3}) {
    SCOPED_TRACE(transfers);
    std::filesystem::remove_all(card_);
    std::filesystem::create_directory(card_);
    SyncEnd end{};
    EXPECT_EQ(Sync(card_, end, transfers, KeyedCheck()), want);
    EXPECT_EQ(end, SyncEnd::kCompleted);
    EXPECT_EQ(ReadFile(card_ + "/cores/a.rbf"), "alpha");
    EXPECT_FALSE(Exists(card_ + "/cores/b.rbf"));
    EXPECT_FALSE(Exists(card_ + "/games"));
  }
}

// Without the signatures of its documents a keyed run stops before it reads the card: an
// architecture list unsigned is as none, a catalog unsigned a fatal error.
TEST_F(SyncTest, KeyedRunStopsOnUnsignedDocuments) {
  Publish({{"cores", "a.rbf", "alpha"}});
  auto& script = documents_transport_->script;
  const FakeAnswer arch_signature = script.at(update::EndpointUrl("/api/arch.sig"));
  script.erase(update::EndpointUrl("/api/arch.sig"));
  SyncEnd end{};
  EXPECT_EQ(Sync(card_, end, 1, KeyedCheck()), "Unknown architecture. Please try 'arch-list'.\n");
  EXPECT_EQ(end, SyncEnd::kStopped);

  script[update::EndpointUrl("/api/arch.sig")] = arch_signature;
  script.erase(update::EndpointUrl("/api/files/catalog/neo.sig"));
  EXPECT_EQ(Sync(card_, end, 1, KeyedCheck()),
            BannerText() +
                "> Getting remote catalog...\n"
                "> *** ERROR the server sent no signature for the catalog ***\n");
  EXPECT_EQ(end, SyncEnd::kStopped);
  EXPECT_FALSE(Exists(card_ + "/cores"));
}

TEST_F(SyncTest, CatalogThatCannotBeReadStops) {
  ServeDocument("/api/files/catalog/neo", "<html>not here</html>");
  SyncEnd end{};
  EXPECT_EQ(Sync(card_, end),
            BannerText() +
                "> Getting remote catalog...\n"
                "> *** ERROR invalid character '<' looking for beginning of value ***\n");
  EXPECT_EQ(end, SyncEnd::kStopped);
}

}  // namespace
}  // namespace korval
