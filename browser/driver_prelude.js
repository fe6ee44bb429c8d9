// Run by node before the driver's own program (argv[1], cli.js).
//
// A promise of the driver's own that fails unawaited is reported rather than
// fatal: a page that keeps opening alerts while it closes makes one
// ("Page.handleJavaScriptDialog: session closed"), and Node would end the
// driver, and the run with it, over it.
//
// With RATE_CRAWLER_CODE_CACHE set (a directory inside the crawler's
// checked start-up cache), the compiled code of the driver's modules is
// kept there: loading them is most of the driver's start, and V8 takes
// compiled code it made before instead of compiling the sources again.
//
// Nothing here ends the driver's browsers: they live in the browser side's
// PID namespace, which ends them all with it.
'use strict';
const fs = require('fs');

process.on('unhandledRejection', (e) => {
  console.error('playwright driver: unhandled rejection:', (e && e.message) || e);
});

// One file per module, named by the hash of the module's path: the hash of
// the source it was compiled from, then V8's data. V8 itself refuses data
// of another V8 or other flags, but not data of another source of the same
// length, hence the source's hash. Returns the function that writes what
// was missing or refused, once the modules are loaded.
//
// The modules are compiled as scripts of their own, without a loader for
// import(): this Node loses it in code taken from a cache. The driver's
// modules make no dynamic import they need (a test holds the pinned
// package to that).
function useCodeCache(dir) {
  const Module = require('module');
  const path = require('path');
  const vm = require('vm');
  const crypto = require('crypto');
  const sha1 = (text) => crypto.createHash('sha1').update(text).digest('hex');
  try {
    fs.mkdirSync(dir, { mode: 0o700 });
  } catch (e) {
    if (e.code !== 'EEXIST') return () => {};
  }
  // Ours alone, as the directory it is in: the data becomes code.
  const st = fs.lstatSync(dir);
  if (!st.isDirectory() || st.uid !== process.getuid() || (st.mode & 0o022) !== 0) return () => {};
  const readOwn = (file) => {
    let fd;
    try {
      fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      return fs.fstatSync(fd).isFile() ? fs.readFileSync(fd) : null;
    } catch {
      return null;
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  };
  const missing = [];
  const compile = Module.prototype._compile;
  Module.prototype._compile = function (content, filename, format) {
    if (format !== undefined && format !== 'commonjs') return compile.apply(this, arguments);
    const file = path.join(dir, sha1(filename));
    const hash = sha1(content);
    const kept = readOwn(file);
    const cachedData =
      kept && kept.length > 40 && kept.toString('latin1', 0, 40) === hash ? kept.subarray(40) : undefined;
    const source = content.startsWith('#!') ? '//' + content : content;
    const script = new vm.Script(Module.wrap(source), { filename, cachedData });
    if (!cachedData || script.cachedDataRejected) missing.push({ file, hash, script });
    const mod = this;
    const require = (id) => mod.require(id);
    require.resolve = (request, options) => Module._resolveFilename(request, mod, false, options);
    require.resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
    require.main = process.mainModule;
    require.extensions = Module._extensions;
    require.cache = Module._cache;
    const wrapper = script.runInThisContext({ displayErrors: true });
    return wrapper.call(mod.exports, mod.exports, require, mod, filename, path.dirname(filename));
  };
  return () => {
    if (missing.length === 0) return;
    for (const { file, hash, script } of missing.splice(0)) {
      // Written beside and renamed into place: a run sees a whole file or
      // none. What a killed writer left is taken by the next write.
      const tmp = `${file}.${process.pid}.tmp`;
      try {
        const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_TRUNC |
                                        fs.constants.O_NOFOLLOW, 0o600);
        try {
          fs.writeSync(fd, hash, null, 'latin1');
          fs.writeSync(fd, script.createCachedData());
        } finally {
          fs.closeSync(fd);
        }
        fs.renameSync(tmp, file);
      } catch {
        try {
          fs.unlinkSync(tmp);
        } catch {}
      }
    }
    for (const name of fs.readdirSync(dir)) {
      const pid = /^[0-9a-f]{40}\.(\d+)\.tmp$/.exec(name);
      if (!pid) continue;
      try {
        process.kill(Number(pid[1]), 0);
      } catch (e) {
        if (e.code === 'ESRCH') fs.rmSync(path.join(dir, name), { force: true });
      }
    }
  };
}

let keepCode = () => {};
if (process.env.RATE_CRAWLER_CODE_CACHE) {
  try {
    keepCode = useCodeCache(process.env.RATE_CRAWLER_CODE_CACHE);
  } catch {}
}
require(process.argv[1]);
// The modules are loaded: what they compiled is kept, for the next run.
setImmediate(() => {
  try {
    keepCode();
  } catch {}
});
