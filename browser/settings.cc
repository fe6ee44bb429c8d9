#include "browser/settings.h"

#include "proc/environment.h"

namespace browser {

base::Result<Isolation> ParseIsolation(const std::string& value) {
  if (value.empty() || value == "namespaces") return Isolation::kNamespaces;
  if (value == "container") return Isolation::kContainer;
  return base::Status::Error("BROWSER_ISOLATION \"" + value + "\": not namespaces or container");
}

Settings Settings::FromEnvironment(const std::vector<std::string>& env) {
  auto get = [&env](const char* name) { return proc::Lookup(env, name).value_or(""); };
  Settings s;
  s.environment = env;
  s.search_path = get("PATH");
  s.temp_dir = get("TMPDIR");
  s.cache_dir = get("BROWSER_CACHE");
  s.chromium_path = get("CHROMIUM_PATH");
  s.firefox_path = get("FIREFOX_PATH");
  s.driver_root = get("PLAYWRIGHT_DRIVER_PATH");
  s.node = get("NODE");
  s.webkit_webdriver = get("WEBKIT_WEBDRIVER");
  s.webkit_minibrowser = get("WEBKIT_MINIBROWSER");
  s.isolation = ParseIsolation(get("BROWSER_ISOLATION"));
  return s;
}

}  // namespace browser
