#include "report/page_probe.h"

#include <unistd.h>

#include "base/env.h"
#include "browser/backend.h"
#include "browser/connection.h"
#include "browser/process.h"
#include "browser/transport.h"

namespace report::testing {
namespace {

using nlohmann::json;

constexpr double kTimeoutMs = 30000;

std::string GuidOf(const json& v) { return v.is_object() ? v.value("guid", "") : ""; }

}  // namespace

ProbedPage::~ProbedPage() {
  if (conn_->closed().ok()) (void)conn_->Call(context_, "close", json::object(), kTimeoutMs);
}

base::Result<json> ProbedPage::Eval(const std::string& body) {
  base::Result<json> r = conn_->Call(
      frame_, "evaluateExpression",
      {{"expression", "JSON.stringify((() => {\n" + body + "\n})())"},
       {"isFunction", false},
       {"arg", {{"value", {{"v", "undefined"}}}, {"handles", json::array()}}}},
      kTimeoutMs);
  if (!r.ok()) return r.status;
  const json& v = r.value["value"];
  if (!v.contains("s")) return json();  // undefined
  json parsed = json::parse(v["s"].get<std::string>(), nullptr, false);
  if (parsed.is_discarded()) return base::Status::Error("the page gave no JSON");
  return parsed;
}

base::Status ProbedPage::Click(const std::string& selector) {
  return conn_->Call(frame_, "click", {{"selector", selector}, {"strict", true}}, kTimeoutMs)
      .status;
}

base::Result<std::string> ProbedPage::Screenshot() {
  base::Result<json> r =
      conn_->Call(page_, "screenshot", {{"type", "png"}, {"fullPage", true}}, kTimeoutMs);
  if (!r.ok()) return r.status;
  const json& b = r.value["binary"];
  std::optional<std::string> png =
      b.is_string() ? browser::DecodeBase64(b.get<std::string>()) : std::nullopt;
  if (!png) return base::Status::Error("the driver sent a screenshot that is no base64");
  return std::move(*png);
}

base::Result<std::unique_ptr<Chromium>> Chromium::Start() {
  base::Result<std::unique_ptr<browser::Transport>> t = browser::Transport::Start({});
  if (!t.ok()) return t.status;
  auto conn = std::make_shared<browser::Connection>(std::move(t.value));
  base::Result<json> pw = conn->Initialize();
  if (!pw.ok()) return pw.status;
  json params = {{"chromiumSandbox", geteuid() != 0}};
  std::string exe = base::Env("CHROMIUM_PATH");
  if (exe.empty()) {
    base::Result<std::string> found = browser::FindExecutable("chromium");
    if (found.ok()) exe = found.value;
  }
  if (!exe.empty()) params["executablePath"] = exe;
  base::Result<json> b =
      conn->Call(GuidOf(pw.value["chromium"]), "launch", params, kTimeoutMs);
  if (!b.ok()) return b.status;
  return std::unique_ptr<Chromium>(new Chromium(conn, GuidOf(b.value["browser"])));
}

Chromium::~Chromium() {
  if (conn_->closed().ok()) (void)conn_->Call(browser_, "close", json::object(), kTimeoutMs);
  conn_->transport().Shutdown();
}

base::Result<std::unique_ptr<ProbedPage>> Chromium::Open(const std::string& url, int width,
                                                        int height, bool scripts) {
  base::Result<json> ctx = conn_->Call(
      browser_, "newContext",
      {{"viewport", {{"width", width}, {"height", height}}}, {"javaScriptEnabled", scripts}},
      kTimeoutMs);
  if (!ctx.ok()) return ctx.status;
  const std::string context = GuidOf(ctx.value["context"]);
  base::Result<json> pg = conn_->Call(context, "newPage", json::object(), kTimeoutMs);
  if (!pg.ok()) return pg.status;
  const std::string page_guid = GuidOf(pg.value["page"]);
  std::shared_ptr<browser::RemoteObject> page = conn_->Find(page_guid);
  const std::string frame = page ? GuidOf(page->initializer["mainFrame"]) : "";
  std::unique_ptr<ProbedPage> out(new ProbedPage(conn_, context, page_guid, frame));
  if (frame.empty()) return base::Status::Error("the driver announced a page without its frame");
  base::Result<json> went =
      conn_->Call(frame, "goto", {{"url", url}, {"waitUntil", "load"}}, kTimeoutMs);
  if (!went.ok()) return went.status;
  return out;
}

}  // namespace report::testing
