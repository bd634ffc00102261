// The update server's endpoints and the operations on its documents. Each request goes
// through `client`: the process-wide document client unless the caller names another.
// With keys in `check`, each document is used only when its signature passes
// (signed_fetch.h); a document that fails is not used at all (`out` is left empty).
// Without them, or in the forms without `check`, documents are used as they come.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "file/catalog.h"
#include "http/document_client.h"
#include "json/json.h"
#include "update/signed_fetch.h"

namespace korval::update {

// The server base URL followed by an endpoint path ("/api/arch", ...).
std::string EndpointUrl(std::string_view path);

// The architecture list in the server's order. On a transport failure the list is empty;
// on a decoding failure it holds what was decoded.
Error GetArchList(std::vector<std::string>& out, const SignatureCheck& check,
                  http::DocumentClient& client = http::SharedDocumentClient());
Error GetArchList(std::vector<std::string>& out,
                  http::DocumentClient& client = http::SharedDocumentClient());

// Whether the server lists exactly this name; every failure answers false.
bool IsArch(std::string_view name, const SignatureCheck& check,
            http::DocumentClient& client = http::SharedDocumentClient());
bool IsArch(std::string_view name, http::DocumentClient& client = http::SharedDocumentClient());

// The catalog of one architecture, in document order.
Error GetCatalog(std::string_view arch, file::Catalog& out, const SignatureCheck& check,
                 http::DocumentClient& client = http::SharedDocumentClient());
Error GetCatalog(std::string_view arch, file::Catalog& out,
                 http::DocumentClient& client = http::SharedDocumentClient());

// The version document, whose member "latest" names the newest updater release.
Error GetVersionDocument(json::Map& out, const SignatureCheck& check,
                         http::DocumentClient& client = http::SharedDocumentClient());
Error GetVersionDocument(json::Map& out,
                         http::DocumentClient& client = http::SharedDocumentClient());

// Prints "FAIL (%s)\n" when an error is present; returns the error unchanged.
Error checkErr(const Error& err);

}  // namespace korval::update
