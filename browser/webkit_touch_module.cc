// A GTK module for MiniBrowser (loaded with --gtk-module): every WebKit web
// view it realises gets webkit_touch.js as a user script, injected at
// document start in all frames, so the script runs before any script of
// the page. Built without sanitizers and with no link dependency: it finds
// GLib's, GTK's and WebKit's functions in the process that loads it.
#include <dlfcn.h>

#include <cstddef>
#include <mutex>
#include <set>

namespace browser {
extern const char kWebKitTouchScript[];
}  // namespace browser

namespace {

// The few GLib types used, as their C ABI has them.
using GType = std::size_t;
using gboolean = int;
struct GValue {
  GType type;
  union {
    void* pointer;
    long integer;
  } data[2];
};
struct GSignalInvocationHint;
using EmissionHook = gboolean (*)(GSignalInvocationHint*, unsigned, const GValue*, void*);

template <typename F>
F Find(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

struct Api {
  GType (*web_view_type)();
  gboolean (*is_a)(void* instance, GType type);
  void* (*value_object)(const GValue*);
  void* (*content_manager)(void* view);
  void* (*script_new)(const char* source, int frames, int time, const char* const* allow,
                      const char* const* block);
  void (*add_script)(void* manager, void* script);
  void (*script_unref)(void* script);
};

Api api;

gboolean OnRealize(GSignalInvocationHint*, unsigned n, const GValue* params, void*) {
  if (n == 0) return 1;
  void* widget = api.value_object(&params[0]);
  if (!widget || !api.is_a(widget, api.web_view_type())) return 1;
  void* manager = api.content_manager(widget);
  static std::mutex mu;
  static std::set<void*> done;  // views may share a manager
  std::lock_guard<std::mutex> lock(mu);
  if (!manager || !done.insert(manager).second) return 1;
  // WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
  void* script = api.script_new(browser::kWebKitTouchScript, 0, 0, nullptr, nullptr);
  api.add_script(manager, script);
  api.script_unref(script);
  return 1;  // stay hooked
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {
  auto widget_type = Find<GType (*)()>("gtk_widget_get_type");
  auto lookup = Find<unsigned (*)(const char*, GType)>("g_signal_lookup");
  auto class_ref = Find<void* (*)(GType)>("g_type_class_ref");
  auto add_hook = Find<unsigned long (*)(unsigned, unsigned, EmissionHook, void*, void (*)(void*))>(
      "g_signal_add_emission_hook");
  api = {Find<GType (*)()>("webkit_web_view_get_type"),
         Find<gboolean (*)(void*, GType)>("g_type_check_instance_is_a"),
         Find<void* (*)(const GValue*)>("g_value_get_object"),
         Find<void* (*)(void*)>("webkit_web_view_get_user_content_manager"),
         Find<void* (*)(const char*, int, int, const char* const*, const char* const*)>(
             "webkit_user_script_new"),
         Find<void (*)(void*, void*)>("webkit_user_content_manager_add_script"),
         Find<void (*)(void*)>("webkit_user_script_unref")};
  if (!widget_type || !lookup || !class_ref || !add_hook || !api.web_view_type || !api.is_a ||
      !api.value_object || !api.content_manager || !api.script_new || !api.add_script ||
      !api.script_unref) {
    return;  // not a WebKitGTK browser: nothing to do
  }
  // A signal exists once its class does.
  class_ref(widget_type());
  add_hook(lookup("realize", widget_type()), 0, OnRealize, nullptr, nullptr);
}
