#include "client/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/console_out.h"
#include "build_config.h"
#include "client/http.h"
#include "client/json.h"

namespace korval::client {

std::string EndpointUrl(std::string_view path) {
  return std::string(build::kServerUrl) + std::string(path);
}

// Every document is decoded while it arrives. A body that breaks off before its value
// is complete gives the read error in place of "EOF" or "unexpected EOF" (the decoder
// sees the failure where it would have seen the end).
Error GetArchList(std::vector<std::string>& out) {
  out.clear();
  return FetchDocument(EndpointUrl("/api/arch"),
                       [&](ByteSource& body) { return DecodeStringList(body, out); });
}

bool IsArch(std::string_view name) {
  std::vector<std::string> list;
  (void)GetArchList(list);  // every failure simply leaves no name to match
  return std::find(list.begin(), list.end(), name) != list.end();
}

Error GetCatalog(std::string_view arch, file::Catalog& out) {
  out = file::Catalog();
  // A document that is the literal null decodes as an empty catalog, like "[]".
  bool is_null = false;
  const Error err =
      FetchDocument(EndpointUrl(fmt::format("/api/files/catalog/{}", arch)),
                    [&](ByteSource& body) { return DecodeCatalog(body, out, is_null); });
  if (is_null) out = file::Catalog();
  return err;
}

Error GetVersionDocument(Map& out) {
  out.clear();
  return FetchDocument(EndpointUrl("/api/version/client"),
                       [&](ByteSource& body) { return DecodeMap(body, out); });
}

Error checkErr(const Error& err) {
  if (err) OutFail(err);
  return err;
}

}  // namespace korval::client
