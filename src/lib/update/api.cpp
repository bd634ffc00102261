#include "update/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "build_config.h"
#include "http/document_client.h"
#include "json/json.h"
#include "platform/console_out.h"

namespace korval::update {

std::string EndpointUrl(std::string_view path) {
  return std::string(build::kServerUrl) + std::string(path);
}

// Every document is decoded while it arrives. A body that breaks off before its value
// is complete gives the read error in place of "EOF" or "unexpected EOF" (the decoder
// sees the failure where it would have seen the end).
Error GetArchList(std::vector<std::string>& out, http::DocumentClient& client) {
  out.clear();
  return client.Get(EndpointUrl("/api/arch"),
                    [&](ByteSource& body) { return json::DecodeStringList(body, out); });
}

bool IsArch(std::string_view name, http::DocumentClient& client) {
  std::vector<std::string> list;
  (void)GetArchList(list, client);  // every failure simply leaves no name to match
  return std::find(list.begin(), list.end(), name) != list.end();
}

Error GetCatalog(std::string_view arch, file::Catalog& out, http::DocumentClient& client) {
  out = file::Catalog();
  // A document that is the literal null decodes as an empty catalog, like "[]".
  bool is_null = false;
  Error err = client.Get(EndpointUrl(fmt::format("/api/files/catalog/{}", arch)),
                         [&](ByteSource& body) { return json::DecodeCatalog(body, out, is_null); });
  if (is_null) out = file::Catalog();
  return err;
}

Error GetVersionDocument(json::Map& out, http::DocumentClient& client) {
  out.clear();
  return client.Get(EndpointUrl("/api/version/client"),
                    [&](ByteSource& body) { return json::DecodeMap(body, out); });
}

Error checkErr(const Error& err) {
  if (err) OutFail(err);
  return err;
}

}  // namespace korval::update
