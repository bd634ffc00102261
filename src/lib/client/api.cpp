#include "client/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/console_out.h"
#include "build_config.h"
#include "client/http.h"
#include "client/json.h"

namespace korval::client {
namespace {

// A decoder that ran out of bytes ("EOF", "unexpected EOF") on a body that broke off
// reports the read failure instead: the body held less than the server sent.
Error DecodeResult(const Document& doc, Error decoded) {
  if (decoded && doc.read_error &&
      (decoded.text() == "EOF" || decoded.text() == "unexpected EOF")) {
    return doc.read_error;
  }
  return decoded;
}

}  // namespace

std::string EndpointUrl(std::string_view path) {
  return std::string(build::kServerUrl) + std::string(path);
}

Error GetArchList(std::vector<std::string>& out) {
  out.clear();
  Document doc;
  if (Error err = FetchDocument(EndpointUrl("/api/arch"), doc)) return err;
  return DecodeResult(doc, DecodeStringList(doc.body, out));
}

bool IsArch(std::string_view name) {
  std::vector<std::string> list;
  (void)GetArchList(list);  // every failure simply leaves no name to match
  return std::find(list.begin(), list.end(), name) != list.end();
}

Error GetCatalog(std::string_view arch, file::Catalog& out) {
  out = file::Catalog();
  Document doc;
  if (Error err = FetchDocument(EndpointUrl(fmt::format("/api/files/catalog/{}", arch)), doc)) {
    return err;
  }
  // A document that is the literal null decodes as an empty catalog, like "[]".
  bool is_null = false;
  const Error err = DecodeResult(doc, DecodeCatalog(doc.body, out, is_null));
  if (is_null) out = file::Catalog();
  return err;
}

Error GetVersionDocument(Map& out) {
  out.clear();
  Document doc;
  if (Error err = FetchDocument(EndpointUrl("/api/version/client"), doc)) return err;
  return DecodeResult(doc, DecodeMap(doc.body, out));
}

Error checkErr(const Error& err) {
  if (err) OutFail(err);
  return err;
}

}  // namespace korval::client
