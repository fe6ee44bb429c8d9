// Run by node before the driver's own program (argv[1], cli.js).
//
// A promise of the driver's own that fails unawaited is reported rather than
// fatal: a page that keeps opening alerts while it closes makes one
// ("Page.handleJavaScriptDialog: session closed"), and Node would end the
// driver, and the run with it, over it.
//
// With NODE_COMPILE_CACHE set (a directory in the crawler's checked start-up
// cache), Node keeps the code V8 compiled from the driver's modules there
// and checks each kept file against its module's source and its own
// checksum. Node writes what is new when it exits, which a driver ended
// with the browser side never does: it is written here as soon as the
// modules are loaded. The browsers need none of it.
//
// Nothing here ends the driver's browsers: they live in the browser side's
// PID namespace, which ends them all with it.
'use strict';
const Module = require('module');

process.on('unhandledRejection', (e) => {
  console.error('playwright driver: unhandled rejection:', (e && e.message) || e);
});

delete process.env.NODE_COMPILE_CACHE;
require(process.argv[1]);
if (Module.flushCompileCache) {
  setImmediate(() => {
    try {
      Module.flushCompileCache();
    } catch {}
  });
}
