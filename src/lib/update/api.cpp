#include "update/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "build_config.h"
#include "http/document_client.h"
#include "json/json.h"
#include "platform/console_out.h"

namespace korval::update {
namespace {

// A document that fails a check of its signature is not used: none of it is vouched for.
template <typename Parsed>
Error DropUnlessVouched(const SignatureCheck& check, Error err, Parsed& out) {
  if (err && !check.keys.empty()) out = Parsed();
  return err;
}

}  // namespace

std::string EndpointUrl(std::string_view path) {
  return std::string(build::kServerUrl) + std::string(path);
}

// Every document is decoded while it arrives. A body that breaks off before its value
// is complete gives the read error in place of "EOF" or "unexpected EOF" (the decoder
// sees the failure where it would have seen the end).
Error GetArchList(std::vector<std::string>& out, const SignatureCheck& check,
                  http::DocumentClient& client) {
  out.clear();
  Error err = GetDocument({"architecture list", "/api/arch"}, check, client,
                          [&](ByteSource& body) { return json::DecodeStringList(body, out); });
  return DropUnlessVouched(check, std::move(err), out);
}

Error GetArchList(std::vector<std::string>& out, http::DocumentClient& client) {
  return GetArchList(out, SignatureCheck{}, client);
}

bool IsArch(std::string_view name, const SignatureCheck& check, http::DocumentClient& client) {
  std::vector<std::string> list;
  (void)GetArchList(list, check, client);  // every failure simply leaves no name to match
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool IsArch(std::string_view name, http::DocumentClient& client) {
  return IsArch(name, SignatureCheck{}, client);
}

Error GetCatalog(std::string_view arch, file::Catalog& out, const SignatureCheck& check,
                 http::DocumentClient& client) {
  out = file::Catalog();
  // A document that is the literal null decodes as an empty catalog, like "[]".
  bool is_null = false;
  const std::string path = fmt::format("/api/files/catalog/{}", arch);
  Error err = GetDocument({"catalog", path}, check, client, [&](ByteSource& body) {
    return json::DecodeCatalog(body, out, is_null);
  });
  if (is_null) out = file::Catalog();
  return DropUnlessVouched(check, std::move(err), out);
}

Error GetCatalog(std::string_view arch, file::Catalog& out, http::DocumentClient& client) {
  return GetCatalog(arch, out, SignatureCheck{}, client);
}

Error GetVersionDocument(json::Map& out, const SignatureCheck& check,
                         http::DocumentClient& client) {
  out.clear();
  Error err = GetDocument({"version document", "/api/version/client"}, check, client,
                          [&](ByteSource& body) { return json::DecodeMap(body, out); });
  return DropUnlessVouched(check, std::move(err), out);
}

Error GetVersionDocument(json::Map& out, http::DocumentClient& client) {
  return GetVersionDocument(out, SignatureCheck{}, client);
}

Error checkErr(const Error& err) {
  if (err) OutFail(err);
  return err;
}

}  // namespace korval::update
