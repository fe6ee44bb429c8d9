// What the WebKit engine embeds at build time (see embed.cmake).
#ifndef BROWSER_WEBKIT_EMBEDDED_H_
#define BROWSER_WEBKIT_EMBEDDED_H_

namespace browser {

// webkit_page.js: the page script, a NUL-terminated JavaScript function body.
extern const char kWebKitPageScript[];

// The GTK module that gives MiniBrowser's pages the touch script
// (webkit_touch_module.cc): the bytes of a shared object.
extern const char kWebKitTouchModule[];
extern const unsigned long kWebKitTouchModuleSize;

}  // namespace browser

#endif  // BROWSER_WEBKIT_EMBEDDED_H_
