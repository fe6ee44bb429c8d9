// A browser handle through which a watcher sees the pages of ended reads.
#ifndef BROWSER_WATCHED_H_
#define BROWSER_WATCHED_H_

#include <functional>
#include <memory>
#include <utility>

#include "browser/browser.h"

namespace browser {

// `inner`, whose pages go to `on_failed` when a read on them fails, and to
// `on_succeeded` (when set) when one succeeds, before they close. With
// `keeps_pages`, a page whose reading is done stays open until its read
// has ended, so that a later failure (its records refused by the store,
// say) still finds it, and its pages keep their failed requests.
class WatchedBrowser : public Browser {
 public:
  using OnFailed = std::function<void(Page& page, const base::Status& error)>;
  using OnSucceeded = std::function<void(Page& page)>;

  WatchedBrowser(Browser& inner, OnFailed on_failed, bool keeps_pages,
                 OnSucceeded on_succeeded = nullptr)
      : inner_(inner),
        on_failed_(std::move(on_failed)),
        on_succeeded_(std::move(on_succeeded)),
        keeps_pages_(keeps_pages) {}

  Engine engine() const override { return inner_.engine(); }
  base::Result<std::unique_ptr<Page>> NewPage(const PageOptions& options) override {
    if (!keeps_pages_) return inner_.NewPage(options);
    PageOptions kept = options;
    kept.keep_failed_requests = true;
    return inner_.NewPage(kept);
  }
  void ReadFailed(Page& page, const base::Status& error) override { on_failed_(page, error); }
  void ReadSucceeded(Page& page) override {
    if (on_succeeded_) on_succeeded_(page);
  }
  bool WatchesPages() const override { return keeps_pages_; }

 private:
  Browser& inner_;
  OnFailed on_failed_;
  OnSucceeded on_succeeded_;
  bool keeps_pages_;
};

}  // namespace browser

#endif  // BROWSER_WATCHED_H_
