// The page script of the WebKit engine (webkit_page.js), embedded at build
// time: a NUL-terminated JavaScript function body.
#ifndef BROWSER_WEBKIT_PAGE_SCRIPT_H_
#define BROWSER_WEBKIT_PAGE_SCRIPT_H_

namespace browser {

extern const char kWebKitPageScript[];

}  // namespace browser

#endif  // BROWSER_WEBKIT_PAGE_SCRIPT_H_
