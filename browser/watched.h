// A browser handle through which a watcher sees the pages of failed reads.
#ifndef BROWSER_WATCHED_H_
#define BROWSER_WATCHED_H_

#include <functional>
#include <memory>
#include <utility>

#include "browser/browser.h"

namespace browser {

// `inner`, whose pages go to `on_failed` when a read on them fails (before
// they close); with `keeps_pages`, a page whose reading is done stays open
// until its read has ended, so that a later failure (its records refused
// by the store, say) still finds it.
class WatchedBrowser : public Browser {
 public:
  using OnFailed = std::function<void(Page& page, const base::Status& error)>;

  WatchedBrowser(Browser& inner, OnFailed on_failed, bool keeps_pages)
      : inner_(inner), on_failed_(std::move(on_failed)), keeps_pages_(keeps_pages) {}

  Engine engine() const override { return inner_.engine(); }
  base::Result<std::unique_ptr<Page>> NewPage(const PageOptions& options) override {
    return inner_.NewPage(options);
  }
  void ReadFailed(Page& page, const base::Status& error) override { on_failed_(page, error); }
  bool WatchesPages() const override { return keeps_pages_; }

 private:
  Browser& inner_;
  OnFailed on_failed_;
  bool keeps_pages_;
};

}  // namespace browser

#endif  // BROWSER_WATCHED_H_
